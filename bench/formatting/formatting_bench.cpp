// What the server adds to a completion: one Complete through a sidecar, and the same request
// sent straight to the llama-server child the sidecar started, alternating.
//
//   build/bench/formatting/formatting_bench [--runs N]
//
// Both sides send the same body (the one the server builds: same messages, seed and
// temperature), so the child does the same work; the child's prompt cache is warm for both.
#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.hpp"
#include "tiny_gguf.hpp"
#include "velmarin/v1/formatting.grpc.pb.h"
#include "velmarin/v1/formatting_compat.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

constexpr const char* kToken = "bench-formatting-token";
constexpr const char* kMessages =
    R"([{"role":"system","content":"Lay the report out."},{"role":"user","content":"Befund: unauffaellig."}])";
// Greedy: both sides get the very same answer (the tiny model's is one token), so what differs is
// the way there.
constexpr float kTemperature = 0.0F;
constexpr std::uint32_t kSeed = 7;

std::filesystem::path cache_dir() {
    const char* cache = std::getenv("VELMARIN_CACHE");
    return cache != nullptr ? cache : VELMARIN_DEFAULT_CACHE;
}

// The port of the sidecar's llama-server child, from its command line.
int child_port(pid_t server) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.find("(llama-server)") == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != server) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> args;
        for (std::string arg; std::getline(cmdline, arg, '\0');) {
            args.push_back(arg);
        }
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--port") {
                return std::stoi(args[i + 1]);
            }
        }
    }
    return 0;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        }
    }
    if (!std::filesystem::is_regular_file(cache_dir() / "llama/cpu/llama/llama-server")) {
        std::fprintf(stderr, "no llama-server in %s: run scripts/setup\n", cache_dir().c_str());
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    velmarin::e2e::TempDir dir;
    std::filesystem::create_directories(dir.path() / "models");
    velmarin::testing::write_tiny_gguf(dir.path() / "models" / "tiny.gguf");
    velmarin::e2e::ServerProcess server(
        {"--sidecar", "--data-dir", (dir.path() / "data").string(), "--model-dir",
         (dir.path() / "models").string(), "--llama-dir", (cache_dir() / "llama").string()},
        {{"VELMARIN_SIDECAR_TOKEN", kToken}, {"NO_COLOR", "1"}}, dir.path() / "stderr.txt");
    const auto line = server.read_line(60s);
    const auto ready = line ? velmarin::e2e::parse_readiness(*line) : std::nullopt;
    if (!ready) {
        std::fprintf(stderr, "the sidecar did not start:\n%s\n",
                     velmarin::e2e::read_file(dir.path() / "stderr.txt").c_str());
        return 1;
    }
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                       grpc::InsecureChannelCredentials());
    auto compat = velmarin::v1::FormattingCompat::NewStub(channel);

    velmarin::v1::CompleteRequest request;
    request.set_model_id("tiny");
    request.set_messages_json(kMessages);
    request.set_temperature(kTemperature);
    request.set_seed(kSeed);
    std::uint32_t sidecar_tokens = 0;
    auto through_sidecar = [&] {
        grpc::ClientContext context;
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
        velmarin::v1::CompleteResponse response;
        const auto began = std::chrono::steady_clock::now();
        const auto status = compat->Complete(&context, request, &response);
        const Millis took = std::chrono::steady_clock::now() - began;
        if (!status.ok()) {
            std::fprintf(stderr, "Complete failed: %s\n", status.error_message().c_str());
            std::exit(1);
        }
        sidecar_tokens = response.completion_tokens();
        return took.count();
    };
    through_sidecar();  // starts the child and warms its prompt cache

    const int port = child_port(server.pid());
    if (port == 0) {
        std::fputs("the llama-server child was not found\n", stderr);
        return 1;
    }
    // The body the server builds for this request.
    char temperature[64];
    std::snprintf(temperature, sizeof temperature, "%.1f", static_cast<double>(kTemperature));
    const std::string body = std::string(R"({"cache_prompt":true,"messages":)") +
                             R"([{"content":"Lay the report out.","role":"system"},)" +
                             R"({"content":"Befund: unauffaellig.","role":"user"}])" +
                             R"(,"seed":7,"temperature":)" + temperature + "}";
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    auto straight_to_child = [&] {
        reply.clear();
        const auto began = std::chrono::steady_clock::now();
        const auto code = curl_easy_perform(curl);
        const Millis took = std::chrono::steady_clock::now() - began;
        if (code != CURLE_OK) {
            std::fprintf(stderr, "the child did not answer: %s\n", curl_easy_strerror(code));
            std::exit(1);
        }
        return took.count();
    };
    straight_to_child();

    std::vector<double> sidecar;
    std::vector<double> direct;
    for (int i = 0; i < runs; ++i) {
        sidecar.push_back(through_sidecar());
        direct.push_back(straight_to_child());
    }
    const double s = median(sidecar);
    const double d = median(direct);
    std::printf("runs: %d each, alternating; answer tokens: %u through the sidecar, %s straight\n",
                runs, sidecar_tokens,
                reply.substr(reply.find("\"completion_tokens\":"), 22).c_str());
    std::printf("median through the sidecar: %.2f ms\n", s);
    std::printf("median straight to the child: %.2f ms\n", d);
    std::printf("the server adds: %.2f ms (ratio %.3f); the bound: 5 ms or 5%%: %s\n", s - d, s / d,
                (s - d <= 5.0 || s / d <= 1.05) ? "kept" : "exceeded");
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    server.signal(SIGTERM);
    server.wait_exit(30s);
    return 0;
}
