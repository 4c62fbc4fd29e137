// The administrator's sign-ins while many addresses guess the password at once: how many of the
// administrator's tries are let in, against the same tries with nobody guessing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/store/store.hpp"
#include "infra/text.hpp"
#include "server_process.hpp"
#include "testing/support/read_until_closed.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "the administrator's own password";
constexpr const char* kDatabaseKey = "admin flood bench database key";

std::string base64(std::string_view bytes) {
    auto text = velmarin::infra::base64_encode_unpadded(bytes, velmarin::infra::kBase64Standard);
    text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

std::string sign_in(const std::string& password) {
    return "GET /admin HTTP/1.1\r\nauthorization: Basic " + base64("admin:" + password) +
           "\r\n\r\n";
}

// The status of one request sent from the loopback address `source`; 0 when none came.
int status_from(const std::string& source, int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return 0;
    }
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto answer = velmarin::testing::read_until_closed(fd, 60s);
    ::close(fd);
    return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

struct Round {
    std::map<int, int> statuses;
    int tries = 0;
    std::vector<double> millis;
    long guesses = 0;
    double first_in_s = -1;  // from the round's start to the first 200's answer
};

// The administrator tries every `pace` for `seconds`, from one address, while `loops` loops
// guess, each guess from an address of its own.
Round run_round(int port, int loops, std::chrono::seconds seconds, std::chrono::milliseconds pace,
                int round) {
    std::stop_source done;
    std::atomic<long> guesses = 0;
    std::vector<std::jthread> guessing;
    for (int loop = 0; loop < loops; ++loop) {
        guessing.emplace_back([&, loop] {
            for (long i = 0; !done.stop_requested(); ++i) {
                status_from("127.1" + std::to_string(round) + "." + std::to_string(loop) + "." +
                                std::to_string(i % 250 + 1),
                            port, sign_in("guess " + std::to_string(i)));
                ++guesses;
            }
        });
    }
    Round result;
    const auto begun = Clock::now();
    const auto ends = begun + seconds;
    while (Clock::now() < ends) {
        const auto started = Clock::now();
        const int status =
            status_from("127.0.9." + std::to_string(round + 1), port, sign_in(kPassword));
        ++result.statuses[status];
        if (status == 200 && result.first_in_s < 0) {
            result.first_in_s = std::chrono::duration<double>(Clock::now() - begun).count();
        }
        ++result.tries;
        result.millis.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        std::this_thread::sleep_until(started + pace);
    }
    done.request_stop();
    guessing.clear();
    result.guesses = guesses;
    return result;
}

int let_in(const Round& round) {
    auto found = round.statuses.find(200);
    return found == round.statuses.end() ? 0 : found->second;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::ranges::sort(values);
    return values[values.size() / 2];
}

void print(const char* name, const Round& round) {
    const double rate = round.tries ? 100.0 * let_in(round) / round.tries : 0;
    std::printf("%-28s %4d tries, %5.1f%% answered 200, median %7.1f ms", name, round.tries, rate,
                median(round.millis));
    for (const auto& [status, count] : round.statuses) {
        std::printf(", %d: %d", status, count);
    }
    std::printf(", %ld guesses, first let in after %.1f s\n", round.guesses, round.first_in_s);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("VELMARIN_BUILD", VELMARIN_DEFAULT_BUILD, 0);
    int loops = 20;
    int seconds = 30;
    int pace_ms = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--loops") {
            loops = value;
        } else if (option == "--seconds") {
            seconds = value;
        } else if (option == "--pace-ms") {
            pace_ms = value;
        }
    }

    velmarin::e2e::TempDir dir;
    const auto data = dir.path() / "data";
    {
        auto store = velmarin::infra::open_store(data, kDatabaseKey);
        if (!store) {
            std::fprintf(stderr, "the store could not be opened\n");
            return 1;
        }
        velmarin::infra::AdminPasswordStore password(
            *store, std::make_shared<velmarin::app::SystemClock>());
        if (!password.set(kPassword)) {
            std::fprintf(stderr, "the password could not be set\n");
            return 1;
        }
    }
    const auto log = dir.path() / "stderr.txt";
    velmarin::e2e::ServerProcess server(
        {"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--admin", "127.0.0.1:0",
         "--native-dir", (dir.path() / "no-runtime").string(), "--model-dir",
         (dir.path() / "models").string(), "--insecure-no-tls", "--no-update-check"},
        {{"NO_COLOR", "1"}, {"VELMARIN_DB_KEY", kDatabaseKey}}, log);
    if (!server.read_line(60s)) {
        std::fprintf(stderr, "the server did not start:\n%s\n",
                     velmarin::e2e::read_file(log).c_str());
        return 1;
    }
    std::smatch match;
    const auto text = velmarin::e2e::read_file(log);
    static const std::regex line("admin surface addr=127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_search(text, match, line)) {
        std::fprintf(stderr, "no admin port in the log\n");
        return 1;
    }
    const int port = std::stoi(match[1]);
    std::printf("%d guessing loops, %d s a round, the administrator trying every %d ms\n", loops,
                seconds, pace_ms);
    // The flood first, so that its first sign-in finds nothing remembered.
    const auto flood = run_round(port, loops, std::chrono::seconds(seconds),
                                 std::chrono::milliseconds(pace_ms), 1);
    const auto floor =
        run_round(port, 0, std::chrono::seconds(seconds), std::chrono::milliseconds(pace_ms), 0);
    print("nobody guessing (floor)", floor);
    print("while they guess", flood);
    const double floor_rate = floor.tries ? double(let_in(floor)) / floor.tries : 0;
    const double flood_rate = flood.tries ? double(let_in(flood)) / flood.tries : 0;
    std::printf("let in while they guess: x%.2f of the floor; median time x%.2f of the floor\n",
                floor_rate > 0 ? flood_rate / floor_rate : 0,
                median(floor.millis) > 0 ? median(flood.millis) / median(floor.millis) : 0);
    return 0;
}
