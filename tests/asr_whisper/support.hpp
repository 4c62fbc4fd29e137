#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "asr_whisper/reseeding_record.hpp"
#include "domain/log.hpp"
#include "tests/app/fakes/limited_wait.hpp"

namespace velmarin::asr::test {

// A directory of its own under the system's temporary directory, removed at the end.
class TempDir {
  public:
    // Made by the system, so no two directories (of this or another test process) are the same.
    TempDir() {
        auto pattern = (std::filesystem::temp_directory_path() / "velmarin-asr-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error(
                "mkdtemp", pattern, std::error_code(errno, std::generic_category()));
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Writes the record setup's build leaves beside a library that reseeds every decoder at every
// decode, for the libwhisper.so in that directory.
inline void record_reseeding(const std::filesystem::path& dir) {
    write_file(dir / std::string(kReseedingRecord),
               sha256_of_file(dir / "libwhisper.so").value() + "  libwhisper.so\n");
}

// A stand-in build in a directory of its own: a copy of the library (a distinct file, so each
// build is a distinct library with its own state) and its script.
class StandinBuild {
  public:
    explicit StandinBuild(const std::string& script, const char* library = VELMARIN_STANDIN_WHISPER,
                          const std::string& below = "")
        : dir_(root_.path() / below) {
        std::filesystem::create_directories(dir_);
        std::filesystem::copy_file(library, dir_ / "libwhisper.so");
        write_file(dir_ / "standin.conf", script);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path library() const { return dir_ / "libwhisper.so"; }

    // Whether the stand-in library is loaded in this process.
    bool loaded() const {
        void* handle = dlopen(library().c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
        }
        return handle != nullptr;
    }

    // One of the stand-in's standin_* queries; the library must be loaded.
    template <typename F>
    F query(const char* name) const {
        void* handle = dlopen(library().c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) {
            std::abort();
        }
        auto* address = dlsym(handle, name);
        dlclose(handle);
        return reinterpret_cast<F>(address);
    }

    int live_contexts() const { return query<int (*)()>("standin_live_contexts")(); }
    int live_states() const { return query<int (*)()>("standin_live_states")(); }
    int live_records() const { return query<int (*)()>("standin_live_records")(); }
    std::string openings() const { return query<const char* (*)()>("standin_openings")(); }
    std::string last_decode() const { return query<const char* (*)()>("standin_last_decode")(); }
    // Wait until that many decodes wait for the abort callback, or openings are held; past the
    // limit the test fails where it waited.
    void wait_decoding(int count,
                       std::source_location where = std::source_location::current()) const {
        if (query<int (*)(int, int)>("standin_wait_decoding")(count, limit_ms()) == 0) {
            app::testing::waited_in_vain(std::to_string(count) + " decode(s) under way", where);
        }
    }
    void wait_opening(int count,
                      std::source_location where = std::source_location::current()) const {
        if (query<int (*)(int, int)>("standin_wait_opening")(count, limit_ms()) == 0) {
            app::testing::waited_in_vain(std::to_string(count) + " opening(s) held", where);
        }
    }
    static int limit_ms() { return static_cast<int>(app::testing::kFakeWaitLimit.count()); }
    void let_open(int count) const { query<void (*)(int)>("standin_let_open")(count); }

  private:
    TempDir root_;
    std::filesystem::path dir_;
};

// Keeps every log event while installed.
class CapturedLog {
  public:
    struct Event {
        domain::log::Level level;
        std::string target;
        std::string message;
        std::vector<domain::log::Field> fields;
    };

    CapturedLog() : sink_(std::make_shared<Sink>()) { domain::log::set_sink(sink_); }
    ~CapturedLog() { domain::log::set_sink(nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<Event> with_message(const std::string& message) const {
        std::lock_guard lock(sink_->mutex);
        std::vector<Event> found;
        for (const auto& e : sink_->events) {
            if (e.message == message) {
                found.push_back(e);
            }
        }
        return found;
    }

  private:
    struct Sink : domain::log::Sink {
        bool enabled(domain::log::Level, std::string_view) override { return true; }
        void write(domain::log::Level level, std::string_view target, std::string_view message,
                   std::span<const domain::log::Field> fields) override {
            std::lock_guard lock(mutex);
            events.push_back(
                {level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
        }
        mutable std::mutex mutex;
        std::vector<Event> events;
    };
    std::shared_ptr<Sink> sink_;
};

inline std::vector<std::pair<std::string, std::string>> pairs(
    const std::vector<domain::log::Field>& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : fields) {
        out.emplace_back(f.name, f.value);
    }
    return out;
}

}  // namespace velmarin::asr::test
