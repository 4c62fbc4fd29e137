// How model transfers compare with the standard tools on the same machine: hashing a file against
// `openssl dgst -sha256`, and fetching it from a loopback origin against `curl`, each side run in
// turn several times; it prints both medians and their ratio, and how far this process's peak
// memory grew.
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

void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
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
    infra::init_http();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmarin-transfer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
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
    const long before = peak_kib();

    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(seconds([&] { (void)infra::sha256_file(dir / "model.bin"); }));
        theirs.push_back(seconds([&] {
            run_command("openssl dgst -sha256 " + (dir / "model.bin").string() + " >/dev/null");
        }));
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
    for (int i = 0; i < runs; ++i) {
        std::filesystem::remove(partial);
        ours.push_back(seconds([&] { (void)source.fetch(artefact, partial, {}, {}); }));
        std::filesystem::remove(partial);
        theirs.push_back(seconds([&] {
            run_command("curl -s -o " + partial.string() + " " + origin.url("/model.bin"));
        }));
    }
    compare("loopback fetch", ours, theirs, 1.2);
    std::printf("peak memory grew by %ld KiB over %d hashes and fetches of %llu MiB\n",
                peak_kib() - before, runs, static_cast<unsigned long long>(size >> 20));
    std::filesystem::remove_all(dir);
    return 0;
}
