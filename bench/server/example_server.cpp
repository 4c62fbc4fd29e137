/*
 * Runs whisper.cpp's server as a child process and sends it WAV clips over HTTP. The constructor
 * picks a port, spawns the program and returns once that port takes connections, so requests can
 * follow at once; the destructor kills the child. The lookup of the binary and the requests both
 * go through shell commands, and their outcome is read from the text those print.
 */
#include "example_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sections.hpp"

extern char** environ;

namespace velmarin::bench {

namespace {

namespace fs = std::filesystem;

// Binding with the port left at 0 lets the kernel pick an unused one, and getsockname reads back
// which it was. The socket is closed again because the server has to bind that number itself.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

void write_wav(const fs::path& path, const std::string& pcm) {
    std::ofstream out(path, std::ios::binary);
    // WAV numbers are little-endian, so the lowest byte goes out first whatever the host's order:
    // 16000 (0x3e80) is written as 80 3e 00 00.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.put(static_cast<char>((v >> (8 * i)) & 0xff));
        }
    };
    const auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v & 0xff));
        out.put(static_cast<char>(v >> 8));
    };
    const auto bytes = static_cast<std::uint32_t>(pcm.size());
    out << "RIFF";
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of format chunk, 8 of data
    // header, then the samples. One second of audio is 32000 bytes, which gives 32036.
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(16000);
    // Bytes per second, 16000 samples of 2 bytes each; it has to agree with the sample size and
    // bit depth written next.
    u32(32000);
    u16(2);
    u16(16);
    out << "data";
    u32(bytes);
    out << pcm;
}

std::optional<fs::path> example_server_bin(std::string& said) {
    said = command_output("'" VELMARIN_BENCH_SOURCE "/../whisper/example_server.sh' 2>&1");
    // The script's output, less its trailing newlines, is taken whole as the directory, so a
    // message printed beside the path, even on stderr, makes the check below fail and leaves
    // `said` to explain.
    const auto bin = fs::path(said.substr(0, said.find_last_not_of('\n') + 1));
    if (!fs::exists(bin / "whisper-server")) {
        return std::nullopt;
    }
    return bin;
}

ExampleServer::ExampleServer(const fs::path& bin, const fs::path& model, const fs::path& log)
    : port_(free_port()) {
    const std::vector<std::string> args{(bin / "whisper-server").string(),
                                        "-m",
                                        model.string(),
                                        "--host",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(port_),
                                        "-l",
                                        "en",
                                        "-t",
                                        "4"};
    // These pointers borrow the strings in `args`, which must stay alive and unchanged until the
    // spawn; the list has to end in a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened on the log first and standard error then duplicated from it, so
    // both share one file offset and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start the example server");
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!accepts(port_)) {
        // With WNOHANG, waitpid gives 0 while the child still runs, so another value means it has
        // already exited and waiting out the minute would be pointless.
        if (std::chrono::steady_clock::now() > give_up || ::waitpid(pid_, nullptr, WNOHANG) != 0) {
            throw std::runtime_error("the example server did not start: see " + log.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

ExampleServer::~ExampleServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void ExampleServer::transcribe(const fs::path& wav, int count) const {
    std::string command;
    for (int i = 0; i < count; ++i) {
        command += "curl -sS -o /dev/null -w '%{http_code}\\n' -F file=@'" + wav.string() +
                   "' -F response_format=json http://127.0.0.1:" + std::to_string(port_) +
                   "/inference & ";
    }
    // Each curl runs in the background, so the shell must wait for them all; without this the
    // output could be read before the answers are in.
    command += "wait";
    const auto output = command_output(command);
    std::size_t ok = 0;
    for (std::size_t at = output.find("200"); at != std::string::npos;
         at = output.find("200", at + 3)) {
        ++ok;
    }
    if (ok != static_cast<std::size_t>(count)) {
        throw std::runtime_error("the example server answered: " + output);
    }
}

}  // namespace velmarin::bench
