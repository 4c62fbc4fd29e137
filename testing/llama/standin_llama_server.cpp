// A stand-in for `llama-server`, for what the real one cannot be made to do: hang, answer late,
// refuse, reply with nonsense, exit. It reads its part from "standin.conf" in its working
// directory (lines "key=value") and leaves there what it saw:
//   "arguments"   one line per start, the arguments separated by tabs
//   "environment" the environment of the last start, one variable per line
//   "last-body"   the body of the last completion request
//   "pid"         the process id of the last start
// Keys: list = lines | hang (with --list-devices: print the file "devices", or never finish);
// health_after_ms = N (503 before, 200 after); health = silent (accept and never answer);
// completion = ok | silent | context | context-figure | context-plain | unavailable | not-json |
// no-choices | no-usage | invalid-utf8; exit_after_ms = N (end on its own); fail = TEXT (once
// listening, write TEXT on standard error and end, as for a model it cannot load); unix = no (an
// older build: a --host ending in ".sock" is taken for a host name, which cannot be bound);
// fail_tcp_starts = N (the first N starts on a port end at once, as when the port was taken;
// counted in "tcp-starts"); early_exits = N with early_exit = crash | library (the first N starts
// end before they listen, by a segmentation fault after a line of output, or as the dynamic loader
// ends a program whose library is missing; counted in "early-exits").
// It listens where --host says: a Unix socket for a path ending in ".sock", else 127.0.0.1 at
// --port. With LLAMA_API_KEY in its environment, completions need that key as a bearer token.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> read_conf() {
    std::map<std::string, std::string> conf;
    std::ifstream in("standin.conf");
    std::string line;
    while (std::getline(in, line)) {
        if (const auto eq = line.find('='); eq != std::string::npos) {
            conf[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return conf;
}

std::string read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_whole(const char* path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void sleep_forever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void reply(int fd, int status, const std::string& reason, const std::string& body) {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Reads one request; false when the client went away first.
bool read_request(int fd, std::string& head, std::string& body) {
    std::string data;
    char buffer[4096];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    head = data.substr(0, end);
    body = data.substr(end + 4);
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (const auto at = head.find(name); at != std::string::npos) {
            length = std::stoul(head.substr(at + std::strlen(name)));
        }
    }
    while (body.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void answer_completion(int fd, const std::string& mode) {
    const std::string ok =
        R"({"choices":[{"message":{"role":"assistant","content":"standin reply"}}],)"
        R"("usage":{"prompt_tokens":12,"completion_tokens":3}})";
    if (mode == "context") {
        reply(
            fd, 400, "Bad Request",
            R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096}})");
    } else if (mode == "context-figure") {
        reply(
            fd, 400, "Bad Request",
            R"({"error":{"code":400,"message":"Context size has been exceeded: request (6100 tokens) is larger than the context"}})");
    } else if (mode == "context-plain") {
        reply(fd, 400, "Bad Request", "the CONTEXT would be Exceeded");
    } else if (mode == "unavailable") {
        reply(fd, 503, "Service Unavailable", R"({"error":"loading"})");
    } else if (mode == "not-json") {
        reply(fd, 200, "OK", "<html>patient text</html>");
    } else if (mode == "no-choices") {
        reply(fd, 200, "OK", R"({"choices":[]})");
    } else if (mode == "no-usage") {
        reply(fd, 200, "OK", R"({"choices":[{"message":{"content":"no usage here"}}]})");
    } else if (mode == "invalid-utf8") {
        reply(fd, 200, "OK",
              "{\"choices\":[{\"message\":{\"content\":\"a\xff\xfe"
              "b\"}}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}");
    } else {
        reply(fd, 200, "OK", ok);
    }
}

// Ends the way llama-server ends when it cannot bind: its reason on standard error, status 1.
[[noreturn]] void fail(const std::string& reason) {
    std::fprintf(stderr, "standin: loading the model\n%s\n", reason.c_str());
    std::exit(1);
}

int listen_on(const std::string& host, int port) {
    if (host.ends_with(".sock")) {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (host.size() >= sizeof address.sun_path) {
            return -1;
        }
        std::memcpy(address.sun_path, host.data(), host.size());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            return -1;
        }
        return listener;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        return -1;
    }
    return listener;
}

bool authorised(const std::string& head) {
    const char* key = std::getenv("LLAMA_API_KEY");
    return key == nullptr ||
           head.find("\r\nAuthorization: Bearer " + std::string(key) + "\r\n") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = Clock::now();
    auto conf = read_conf();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    {
        std::string line;
        for (const auto& argument : arguments) {
            line += (line.empty() ? "" : "\t") + argument;
        }
        std::ofstream("arguments", std::ios::app) << line << "\n";
        std::string environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            environment += std::string(*variable) + "\n";
        }
        write_whole("environment", environment);
        write_whole("pid", std::to_string(::getpid()));
    }

    if (arguments.size() == 1 && arguments[0] == "--list-devices") {
        if (conf["list"] == "hang") {
            sleep_forever();
        }
        std::fputs("Available devices:\n", stdout);
        std::fputs(read_whole("devices").c_str(), stdout);
        return 0;
    }

    if (conf.contains("exit_after_ms")) {
        const auto after = std::chrono::milliseconds(std::stol(conf["exit_after_ms"]));
        std::thread([after] {
            std::this_thread::sleep_for(after);
            std::_Exit(3);
        }).detach();
    }

    int port = 0;
    std::string host = "127.0.0.1";
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--port") {
            port = std::stoi(arguments[i + 1]);
        } else if (arguments[i] == "--host") {
            host = arguments[i + 1];
        }
    }
    if (conf.contains("early_exits")) {
        const int earlier = std::atoi(("0" + read_whole("early-exits")).c_str());
        write_whole("early-exits", std::to_string(earlier + 1));
        if (earlier < std::stoi(conf["early_exits"])) {
            if (conf["early_exit"] == "library") {
                std::fprintf(stderr,
                             "%s: error while loading shared libraries: libllama.so: cannot open "
                             "shared object file: No such file or directory\n",
                             argv[0]);
                std::_Exit(127);
            }
            std::fputs("standin: loading the model\n", stderr);
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        }
    }
    const std::string cannot_bind =
        "couldn't bind HTTP server socket, hostname: " + host + ", port: " + std::to_string(port);
    if (host.ends_with(".sock") && conf["unix"] == "no") {
        fail(cannot_bind);
    }
    if (!host.ends_with(".sock") && conf.contains("fail_tcp_starts")) {
        const int earlier = std::atoi(("0" + read_whole("tcp-starts")).c_str());
        write_whole("tcp-starts", std::to_string(earlier + 1));
        if (earlier < std::stoi(conf["fail_tcp_starts"])) {
            fail(cannot_bind);
        }
    }
    const int listener = listen_on(host, port);
    if (listener < 0) {
        fail(cannot_bind);
    }
    if (conf.contains("fail")) {
        fail(conf["fail"]);  // as a model it cannot load, after the listener is up
    }
    const auto health_after = std::chrono::milliseconds(
        conf.contains("health_after_ms") ? std::stol(conf["health_after_ms"]) : 0);
    std::vector<int> held;  // connections answered never
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::string head;
        std::string body;
        if (!read_request(fd, head, body)) {
            ::close(fd);
            continue;
        }
        conf = read_conf();  // a test may change the part between requests
        if (head.starts_with("GET /health")) {
            if (conf["health"] == "silent") {
                held.push_back(fd);
                continue;
            }
            if (Clock::now() - started < health_after) {
                reply(fd, 503, "Service Unavailable", R"({"error":"loading model"})");
            } else {
                reply(fd, 200, "OK", R"({"status":"ok"})");
            }
        } else if (head.starts_with("POST /v1/chat/completions") && !authorised(head)) {
            reply(fd, 401, "Unauthorized", R"({"error":{"code":401,"message":"Invalid API Key"}})");
        } else if (head.starts_with("POST /v1/chat/completions")) {
            write_whole("last-body", body);
            if (conf["completion"] == "silent") {
                held.push_back(fd);
                continue;
            }
            answer_completion(fd, conf["completion"]);
        } else {
            reply(fd, 404, "Not Found", "{}");
        }
        ::close(fd);
    }
}
