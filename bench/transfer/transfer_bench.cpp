// How model transfers compare with the standard tools on the same machine: hashing a file against
// `openssl dgst -sha256`, and fetching it from a loopback origin against `curl`, each side run in
// turn several times; it prints both medians and their ratio, and how far this process's peak
// memory grew. Every run's result is checked (the digest, the fetched file's length and, for
// each side's first fetch, its digest): a run that failed ends the benchmark instead of being
// timed as a fast one.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "infra/transfer.hpp"
#include "origin.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The scratch directory, removed on a failure too: it holds a file of a gigabyte.
std::filesystem::path scratch;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "transfer_bench: %s; no figures\n", what.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    std::exit(1);
}

void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        fail("failed: " + command);
    }
}

// What the command wrote to its standard output; a command that fails ends the benchmark.
std::string command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fail("could not run: " + command);
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    if (::pclose(pipe) != 0) {
        fail("failed: " + command);
    }
    return out;
}

void check_digest(const char* who, const std::string& got, const std::string& expected) {
    if (got != expected) {
        fail(std::string(who) + " gave the digest " + got + ", not " + expected);
    }
}

void check_fetched(const char* who, const std::filesystem::path& file, std::uint64_t size) {
    std::error_code error;
    const auto length = std::filesystem::file_size(file, error);
    if (error || length != size) {
        fail(std::string(who) + " fetched " +
             (error ? "no file" : std::to_string(length) + " bytes") + ", not " +
             std::to_string(size) + " bytes");
    }
}

void compare(const char* what, const std::vector<double>& ours, const std::vector<double>& theirs,
             double bound) {
    const double a = median(ours);
    const double b = median(theirs);
    std::printf("%-28s ours %.3f s, theirs %.3f s, ratio %.3f (bound %.2f)\n", what, a, b, a / b,
                bound);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmarin;
    const std::uint64_t size = argc > 1 ? std::stoull(argv[1]) << 20 : 1ULL << 30;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmarin-transfer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    scratch = dir;
    const testing::GeneratedFile file(size, 1);
    {
        std::ofstream out(dir / "model.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::uint64_t at = 0; at < size; at += block.size()) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
            file.read(at, block.data(), take);
            out.write(block.data(), static_cast<std::streamsize>(take));
        }
    }
    const std::string digest = file.sha256();
    const long before = peak_kib();

    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
        std::expected<std::string, infra::TransferError> hashed;
        ours.push_back(seconds([&] { hashed = infra::sha256_file(dir / "model.bin"); }));
        if (!hashed) {
            fail("sha256_file failed: " + infra::to_string(hashed.error()));
        }
        check_digest("sha256_file", *hashed, digest);
        std::string printed;
        theirs.push_back(seconds([&] {
            // "<digest> *<path>"
            printed = command_output("openssl dgst -sha256 -r " + (dir / "model.bin").string());
        }));
        check_digest("openssl", printed.substr(0, printed.find(' ')), digest);
    }
    compare("sha256 of the file", ours, theirs, 1.1);

    testing::Origin origin;
    origin.serve("/model.bin", {.generated = file});
    const infra::Artefact artefact{.label = "bench",
                                   .file_name = "model.bin",
                                   .urls = {origin.url("/model.bin")},
                                   .size_bytes = size};
    const auto source = infra::Source::http();
    const auto partial = dir / "fetched.part";
    ours.clear();
    theirs.clear();
    // The digest of a fetched file is checked on each side's first run only: hashing each would
    // double the benchmark's time, and the length shows a fetch cut short.
    const auto check_first = [&](const char* who, int run) {
        if (run != 0) {
            return;
        }
        const auto hashed = infra::sha256_file(partial);
        if (!hashed) {
            fail(std::string("hashing what ") + who +
                 " fetched failed: " + infra::to_string(hashed.error()));
        }
        check_digest(who, *hashed, digest);
    };
    for (int i = 0; i < runs; ++i) {
        std::filesystem::remove(partial);
        std::expected<void, infra::TransferError> fetched;
        ours.push_back(seconds([&] { fetched = source.fetch(artefact, partial, {}, {}); }));
        if (!fetched) {
            fail("Source::http failed: " + infra::to_string(fetched.error()));
        }
        check_fetched("Source::http", partial, size);
        check_first("Source::http", i);
        std::filesystem::remove(partial);
        theirs.push_back(seconds([&] {
            // --fail: an error status is a failed run, not a short file.
            run_command("curl -sS --fail -o " + partial.string() + " " + origin.url("/model.bin"));
        }));
        check_fetched("curl", partial, size);
        check_first("curl", i);
    }
    compare("loopback fetch", ours, theirs, 1.2);
    std::printf("peak memory grew by %ld KiB over %d hashes and fetches of %llu MiB\n",
                peak_kib() - before, runs, static_cast<unsigned long long>(size >> 20));
    std::filesystem::remove_all(dir);
    return 0;
}
