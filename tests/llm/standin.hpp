#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/server.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/offered_models_fake.hpp"

namespace velmarin::domain {
inline void PrintTo(const InstructError& error, std::ostream* out) {
    *out << to_string(error);
}
}  // namespace velmarin::domain

namespace velmarin::llm::testing_support {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::filesystem::path build_dir() {
    const char* build = std::getenv("VELMARIN_BUILD");
    return build != nullptr ? build : "build";
}

inline bool process_alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// The state letter of a process of this machine ('Z' for a zombie), or 0 once it is gone.
inline char process_state(pid_t pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether a process is gone within the event limit (a killed child is reaped by the server
// object, which a zombie is still waiting for).
inline bool gone_soon(pid_t pid) {
    return ::velmarin::testing::wait_until([pid] { return !process_alive(pid); });
}

// Whether a process has died within the event limit: a zombie not yet reaped, or gone. What a kill
// has done once this answers true, the server object can see.
inline bool dead_soon(pid_t pid) {
    return ::velmarin::testing::wait_until([pid] {
        const char state = process_state(pid);
        return state == 0 || state == 'Z' || state == 'X';
    });
}

// The local addresses, as /proc/net writes them, of the TCP sockets (IPv4 or IPv6) on which
// process `pid` listens: what `ss -ltnp` would name for it.
inline std::vector<std::string> tcp_listeners(pid_t pid) {
    std::set<std::string> inodes;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
        std::error_code gone;
        const auto target = std::filesystem::read_symlink(fd.path(), gone).string();
        if (target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::vector<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_text(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && inodes.contains(inode)) {
                listening.push_back(local);
            }
        }
    }
    return listening;
}

// A runtime directory whose llama-server is the stand-in, playing the part in standin.conf.
class StandinDir {
  public:
    explicit StandinDir(const std::map<std::string, std::string>& conf = {}) {
        char pattern[] = "/tmp/velmarin-llm-XXXXXX";
        root_ = ::mkdtemp(pattern);
        dir_ = root_ / "cpu" / "llama";
        std::filesystem::create_directories(dir_);
        std::filesystem::create_symlink(
            build_dir() / "testing" / "llama" / "velmarin-standin-llama-server",
            dir_ / "llama-server");
        configure(conf);
        std::ofstream(root_ / "model.gguf") << "not read by the stand-in";
    }
    ~StandinDir() { std::filesystem::remove_all(root_); }

    void configure(const std::map<std::string, std::string>& conf) const {
        std::ofstream out(dir_ / "standin.conf", std::ios::trunc);
        for (const auto& [key, value] : conf) {
            out << key << "=" << value << "\n";
        }
    }
    void devices(const std::string& lines) const { std::ofstream(dir_ / "devices") << lines; }
    // Puts another build of the runtime in place: a copy of the stand-in, another file.
    void replace_runtime() const {
        const auto fresh = dir_ / "llama-server.new";
        std::filesystem::copy_file(std::filesystem::canonical(dir_ / "llama-server"), fresh);
        std::filesystem::rename(fresh, dir_ / "llama-server");
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path model_file() const { return root_ / "model.gguf"; }
    // Every start's arguments, one list per start.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> all;
        std::istringstream lines(read_text(dir_ / "arguments"));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> arguments;
            std::istringstream fields(line);
            std::string field;
            while (std::getline(fields, field, '\t')) {
                arguments.push_back(field);
            }
            all.push_back(arguments);
        }
        return all;
    }
    pid_t last_pid() const { return static_cast<pid_t>(std::stol("0" + read_text(dir_ / "pid"))); }
    std::string last_body() const { return read_text(dir_ / "last-body"); }

  private:
    std::filesystem::path root_;
    std::filesystem::path dir_;
};

// The value after `flag` in a start's arguments, or empty.
inline std::string argument(const std::vector<std::string>& arguments, std::string_view flag) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == flag) {
            return arguments[i + 1];
        }
    }
    return {};
}

// The permission bits of a path, or -1 when it is gone.
inline int mode_of(const std::filesystem::path& path) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0 ? static_cast<int>(facts.st_mode & 07777) : -1;
}

inline std::shared_ptr<app::testing::FakeOfferedModels> offering(
    const std::vector<std::pair<std::string, std::filesystem::path>>& models) {
    auto offered = std::make_shared<app::testing::FakeOfferedModels>();
    for (const auto& [id, path] : models) {
        offered->installed.push_back(domain::ModelFile{.id = domain::ModelId(id),
                                                       .engine = domain::EngineId("llama.cpp"),
                                                       .path = path,
                                                       .kind = domain::ModelKind::Instruct});
    }
    return offered;
}

}  // namespace velmarin::llm::testing_support
