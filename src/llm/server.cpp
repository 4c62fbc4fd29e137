/*
 * Keeps at most one model loaded in a llama-server child and sends it completions over local HTTP.
 * prepare and complete lock running_, drop a child that has died, and call start when the slot
 * does not hold what they need. start goes through launch and wait_until_healthy, and fills the
 * slot only with a child that answered. place sets the device that the next launch uses. Where
 * both locks are held, running_ is taken before device_; the reverse order could deadlock. release
 * raises releasing_ before it asks for running_, so that a wait or request in progress ends early.
 */
#include "llm/server.hpp"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "domain/log.hpp"
#include "domain/utf8.hpp"
#include "llm/exchange.hpp"
#include "llm/output_tail.hpp"
#include "llm/tcp_listener.hpp"

namespace velmarin::llm {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_llm::server";
constexpr std::string_view kRunningLock = "the running instruct model";
constexpr std::string_view kDeviceLock = "the instruct device";
constexpr std::uint32_t kPrepareContext = 4096;
// The least context for a start made by complete. A child already running with less, say 4096 from
// prepare, is used as it is.
constexpr std::uint32_t kCompleteContext = 8192;
constexpr auto kRequestTimeout = std::chrono::seconds(300);
constexpr auto kHealthPause = std::chrono::milliseconds(200);
constexpr std::size_t kListingLimit = 1024 * 1024;

constexpr int kPortAttempts = 3;
// The child reads its key from here; on the command line every local user could read it.
constexpr std::string_view kKeyVariable = "LLAMA_API_KEY";
// The lines of the child's standard error that a failure carries: llama-server says why a few
// lines before its last ones.
constexpr std::size_t kOutputLines = 10;

using Clock = std::chrono::steady_clock;

// A key for a child on a port: 32 random bytes in hexadecimal.
std::expected<std::string, std::string> random_key() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, or be interrupted by a signal before giving
    // any; the loop goes on from `got` until all 32 are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected("random key: " + std::system_category().message(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : bytes) {
        // High half first: 0xAF adds 'a', then 'f', so the key has 64 characters.
        key += kHex[byte >> 4];
        key += kHex[byte & 0x0F];
    }
    return key;
}

// The end of a failure's cause: the last lines of the child's standard error, escaped, when it
// wrote any.
std::string with_output(const std::string& tail) {
    const auto lines = last_lines(tail, kOutputLines);
    return lines.empty() ? std::string() : "; its last output: " + log::quoted(lines);
}

// A port the system had free a moment ago: the child binds it itself, unless something else took
// it in between.
std::expected<std::uint16_t, std::string> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(std::system_category().message(errno));
    }
    // The port stays zero, which makes the kernel choose a free one at bind; getsockname then
    // tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may overwrite errno, so the cause is kept before it.
        const int error = errno;
        ::close(fd);
        return std::unexpected(std::system_category().message(error));
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

std::filesystem::path executable(const InstructServerConfig& config) {
    return config.runtime_dir / "llama-server";
}

bool is_program(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// What llama-server writes when it cannot bind the address it was given, then the port:
// "couldn't bind HTTP server socket, hostname: <host>, port: <port>".
constexpr std::string_view kCannotBind = "couldn't bind HTTP server socket, hostname: ";

// Whether the child's last output is llama-server's own complaint that it could not bind `host`
// (and, when given, `port`): an older build takes a socket's path for a host name it cannot
// resolve, and a port may have been taken by another program first.
bool refused_address(std::string_view tail, const std::string& host,
                     std::optional<std::uint16_t> port) {
    const std::string said = std::string(kCannotBind) + host + ", port: ";
    for (auto at = tail.find(said); at != std::string_view::npos; at = tail.find(said, at + 1)) {
        if (!port) {
            return true;
        }
        const auto digits = tail.substr(at + said.size());
        const auto number = std::to_string(*port);
        // The number must end where the port does: with port 808, the text "8080" starts with it,
        // but the next character is a digit, so it is no match.
        if (digits.starts_with(number) &&
            (digits.size() == number.size() || digits[number.size()] < '0' ||
             digits[number.size()] > '9')) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::uint32_t default_thread_count() {
    return thread_count_for(std::thread::hardware_concurrency());
}

// Half the hardware threads, and at least one: 16 gives 8, 1 gives 1. Zero is how
// hardware_concurrency says that it does not know, and gives 4.
std::uint32_t thread_count_for(unsigned parallelism) {
    if (parallelism == 0) {
        return 4;
    }
    return std::max(1U, parallelism / 2);
}

// The name is the runtime directory's last component, or its parent's when that component is
// "llama": "/opt/vulkan/llama/" gives "vulkan", while a bare "llama" has no parent name and stays.
// A name that is empty or not valid UTF-8 becomes "unknown".
std::string backend_name(const std::filesystem::path& runtime_dir) {
    const auto dir = runtime_dir.has_filename() ? runtime_dir : runtime_dir.parent_path();
    auto name = dir.filename().string();
    if (name == "llama") {
        if (auto parent = dir.parent_path().filename().string(); !parent.empty()) {
            name = std::move(parent);
        }
    }
    if (name.empty() || !domain::is_valid_utf8(name)) {
        return "unknown";
    }
    return name;
}

InstructServer::InstructServer(InstructServerConfig config,
                               std::shared_ptr<app::OfferedModels> offered, InstructTimings timings)
    : config_(std::move(config)), offered_(std::move(offered)), timings_(timings) {}

// The child never outlives its server object, even one that was not released.
InstructServer::~InstructServer() {
    release();
}

// Takes the model by value, so its listener, and with it the socket's directory, goes only after
// the child was told to stop. The caller still has to reset the slot, which stays engaged after
// the move.
void InstructServer::stop(RunningModel running) {
    running.child.stop();
    log::info(kTarget, "instruct model released", {{"model", running.model.text()}});
}

// Empties the slot when its child has exited by itself. Returns the dead child's context size when
// it ran the model now asked for, so that the new start is no smaller; returns 0 for another
// model, an empty slot or a live child. The caller must hold running_.
std::uint32_t InstructServer::forget_if_dead(Slot& slot, const domain::ModelId& model) {
    if (!slot || !slot->child.has_exited()) {
        return 0;
    }
    log::warn(kTarget, "the instruct model had stopped; starting it again",
              {{"model", slot->model.text()},
               {"output", log::quoted(last_lines(slot->child.error_tail(), kOutputLines))}});
    const std::uint32_t size = slot->model == model ? slot->context_size : 0;
    slot.reset();
    return size;
}

std::string InstructServer::Listener::where() const {
    return socket ? socket->path().string() : std::to_string(endpoint.port);
}

// Identifies the program file by device, inode, size and modification time, so start can tell
// whether it was replaced. stat follows symbolic links, so a link pointed at another build counts
// as another file. Empty when stat fails.
std::optional<InstructServer::RuntimeFile> InstructServer::runtime_file() const {
    struct stat facts {};
    if (::stat(executable(config_).c_str(), &facts) != 0) {
        return std::nullopt;
    }
    return RuntimeFile{.device = facts.st_dev,
                       .inode = facts.st_ino,
                       .size = facts.st_size,
                       .modified_s = facts.st_mtim.tv_sec,
                       .modified_ns = facts.st_mtim.tv_nsec};
}

std::expected<InstructServer::Launched, InstructServer::LaunchFailure> InstructServer::launch(
    const std::filesystem::path& model_file, std::uint32_t context_size, const Listener& listener) {
    const auto program = executable(config_);
    std::vector<std::string> arguments{"--model", model_file.string()};
    std::vector<std::string> environment;
    if (listener.socket) {
        arguments.insert(arguments.end(), {"--host", listener.socket->path().string()});
    } else {
        arguments.insert(arguments.end(),
                         {"--host", "127.0.0.1", "--port", std::to_string(listener.endpoint.port)});
        environment.push_back(std::string(kKeyVariable) + "=" + listener.endpoint.api_key);
    }
    arguments.insert(arguments.end(),
                     {"--ctx-size", std::to_string(context_size), "--parallel", "1"});
    {
        // The block frees the device lock before the spawn and the wait for health, which may take
        // as long as timings_.health.
        const auto device = app::lock_or_recover(device_, kDeviceLock);
        std::ranges::move(device_arguments(*device, config_.gpu_layers),
                          std::back_inserter(arguments));
    }
    arguments.insert(arguments.end(),
                     {"--threads", std::to_string(config_.threads), "--flash-attn", "on",
                      "--reasoning", "off", "--cache-reuse", "256", "--no-webui"});

    auto child = ChildProcess::spawn({.executable = program,
                                      .arguments = std::move(arguments),
                                      .working_dir = config_.runtime_dir,
                                      .keep_error_tail = true,
                                      .environment = std::move(environment)});
    if (!child) {
        return std::unexpected(
            LaunchFailure{.error = domain::InstructError::start_failed("spawn " + program.string() +
                                                                       ": " + child.error())});
    }
    // However the start ends, an exception on the way included, the child it made does not
    // outlive it.
    try {
        return wait_until_healthy(*child, listener);
    } catch (...) {
        child->stop();
        throw;
    }
}

// Polls /health until a 2xx answer, which on a port must also come with proof that the child holds
// the listener. On success the child is moved out of `child`, and the client that probed it goes
// along to serve the completions.
std::expected<InstructServer::Launched, InstructServer::LaunchFailure>
InstructServer::wait_until_healthy(ChildProcess& child, const Listener& listener) {
    // From here on a failed start stops the child it made, and says what the child said.
    auto fail = [&](std::string cause, bool exited = false) {
        // Stopped before its output is read, so that what it wrote while ending can still be in
        // the tail.
        child.stop();
        const auto tail = child.error_tail();
        // Only a child that exited by itself can count as refused its address; one stopped here
        // for a timeout or a release does not lead start to another listener.
        const bool refused =
            exited &&
            (listener.socket ? refused_address(tail, listener.socket->path().string(), std::nullopt)
                             : refused_address(tail, "127.0.0.1", listener.endpoint.port));
        cause += with_output(tail);
        return std::unexpected(
            LaunchFailure{.error = domain::InstructError::start_failed(std::move(cause)),
                          .exited = exited,
                          .refused_address = refused});
    };
    // The client watches releasing_, so release also cuts short a probe, and later a completion
    // made through the same client.
    auto http = HttpClient::open(listener.endpoint, &releasing_);
    if (!http) {
        return fail(http.error());
    }

    const auto deadline = Clock::now() + timings_.health;
    for (;;) {
        // One reading of the clock serves both the check and `left`, so `left` is never negative;
        // when it is zero, the clamp makes it 1 ms.
        const auto now = Clock::now();
        if (now > deadline) {
            return fail("the instruct server did not become healthy within " +
                        duration_text(timings_.health));
        }
        if (child.has_exited()) {
            return fail("the instruct server exited before it became healthy", true);
        }
        if (releasing_.load()) {
            return fail("the instruct runtime is being released");
        }
        // A probe never outlasts the deadline, even against a child that accepts and never answers.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        auto reply = http->get("/health", std::clamp(left, std::chrono::milliseconds(1),
                                                     std::chrono::milliseconds(kRequestTimeout)));
        // No reply or another status means not ready yet, as when llama-server answers 503 while
        // it loads the model; the loop pauses and asks again.
        if (reply && reply->status >= 200 && reply->status <= 299) {
            if (listener.socket) {
                break;
            }
            // On a port, the answer counts only when it came from the child.
            const auto holds = holds_loopback_listener(child.pid(), listener.endpoint.port);
            if (holds && *holds) {
                break;
            }
            // When the child has exited, the failed check is passed over, so that the next turn
            // can report the exit and look for a refused address.
            if (!holds && !child.has_exited()) {
                return fail("the instruct server's listener could not be checked: " +
                            holds.error());
            }
        }
        std::this_thread::sleep_for(kHealthPause);
    }
    return Launched{.child = std::move(child), .http = std::move(*http)};
}

// Replaces whatever the slot holds with a fresh child. The caller holds the lock on running_,
// which also guards tcp_fallback_ here. The program and the model file are looked up first, so
// those failures leave the running model as it is; a failure after the stop leaves the slot empty.
std::expected<app::PreparedModel, domain::InstructError> InstructServer::start(
    Slot& slot, const domain::ModelId& model, std::uint32_t context_size) {
    const auto program = executable(config_);
    if (!is_program(program)) {
        return std::unexpected(domain::InstructError::no_runtime());
    }
    auto file = offered_->find(model);
    if (!file) {
        if (file.error().kind == domain::TranscribeError::Kind::ListingFailed) {
            return std::unexpected(domain::InstructError::unavailable(to_string(file.error())));
        }
        return std::unexpected(domain::InstructError::not_installed(model));
    }
    // The old child goes before the new one is started, so the two models are not loaded side by
    // side.
    if (slot) {
        stop(std::move(*slot));
        slot.reset();
    }

    std::optional<Listener> listener;
    std::expected<Launched, LaunchFailure> launched = std::unexpected(LaunchFailure{});
    // A runtime found unable to listen on a Unix socket is started on a port while it is the same
    // file; another build put in its place is tried on a socket again.
    const auto runtime = runtime_file();
    const bool on_port = tcp_fallback_ && runtime && *runtime == *tcp_fallback_;
    if (!on_port) {
        PrivateSocket::remove_stale(config_.data_dir);
        auto socket = PrivateSocket::make(config_.data_dir);
        if (!socket) {
            return std::unexpected(domain::InstructError::start_failed(socket.error()));
        }
        listener.emplace(Listener{.socket = std::move(*socket), .endpoint = {}});
        listener->endpoint.unix_socket = listener->socket->path();
        launched = launch(file->path, context_size, *listener);
        // Only the runtime's own complaint about the socket's address, while the directory it was
        // to be made in is still there, tells an older runtime; a crash, a missing library or a
        // model it cannot load is told as what it is.
        std::error_code error;
        if (!launched && launched.error().refused_address && !listener->socket->exists() &&
            std::filesystem::is_directory(listener->socket->dir(), error)) {
            log::warn(
                kTarget,
                "the instruct runtime did not listen on a Unix socket; it is started on a "
                "port of 127.0.0.1 with a key",
                {{"model", model.text()}, {"error", domain::to_string(launched.error().error)}});
            // An empty listener is what lets the loop below run; after a success or a different
            // failure it stays set and the loop is skipped.
            listener.reset();
        }
    }
    // Each attempt takes a new port and a new key. A refused address empties the listener for
    // another round; a success, another failure, or a refusal on the third attempt keeps it set
    // and ends the loop.
    for (int attempt = 1; !listener && attempt <= kPortAttempts; ++attempt) {
        auto port = free_port();
        if (!port) {
            return std::unexpected(domain::InstructError::start_failed(port.error()));
        }
        auto key = random_key();
        if (!key) {
            return std::unexpected(domain::InstructError::start_failed(key.error()));
        }
        listener.emplace(
            Listener{.socket = std::nullopt,
                     .endpoint = {.unix_socket = {}, .port = *port, .api_key = std::move(*key)}});
        launched = launch(file->path, context_size, *listener);
        if (launched) {
            // Recorded only after a start on a port has worked; a failed one leaves the earlier
            // choice in force.
            tcp_fallback_ = runtime;
        } else if (launched.error().refused_address && attempt < kPortAttempts) {
            // The port was taken between its choice and the child's bind.
            log::warn(kTarget,
                      "the instruct server exited before it became healthy; trying another port",
                      {{"model", model.text()},
                       {"port", std::to_string(*port)},
                       {"error", domain::to_string(launched.error().error)}});
            listener.reset();
        }
    }
    if (!launched) {
        return std::unexpected(launched.error().error);
    }
    if (listener->socket) {
        tcp_fallback_.reset();
    }

    // The child goes into the slot before anything else can fail, so the release stops it.
    try {
        // The copy of the id may throw, so it is made before anything is moved; the child is then
        // still in `launched`, where the handler can stop it.
        auto id = model;
        slot.emplace(RunningModel{.child = std::move(launched->child),
                                  .model = std::move(id),
                                  .http = std::move(launched->http),
                                  .context_size = context_size,
                                  .listener = std::move(*listener)});
    } catch (...) {
        launched->child.stop();
        throw;
    }
    log::info(kTarget, "instruct model ready",
              {{"model", model.text()},
               {"context_size", std::to_string(context_size)},
               {"port", slot->listener.where()}});
    return app::PreparedModel{.already_running = false,
                              .context_size = context_size,
                              .backend = backend_name(config_.runtime_dir)};
}

// Makes sure the model runs with at least `minimum_context`. A live child of the same model that
// is large enough is kept and its actual size returned; a smaller one is replaced.
std::expected<app::PreparedModel, domain::InstructError> InstructServer::prepare(
    const domain::ModelId& model, std::uint32_t minimum_context) {
    auto slot = app::lock_or_recover(running_, kRunningLock);
    const std::uint32_t had = forget_if_dead(*slot, model);
    if (*slot && (*slot)->model == model && (*slot)->context_size >= minimum_context) {
        return app::PreparedModel{
            .already_running = true, .context_size = (*slot)->context_size, .backend = {}};
    }
    // With a minimum of 2048 and a dead child of 16384, the result is 16384; without the dead one
    // it is 4096.
    return start(*slot, model, std::max({minimum_context, kPrepareContext, had}));
}

// Starts the model when it is not the one running, then posts the request and hands status and
// body to read_completion_reply. A transport failure leaves the slot as it is; the next call finds
// out whether the child has died.
std::expected<app::Completion, domain::InstructError> InstructServer::complete(
    app::CompletionRequest request) {
    // Held for the whole exchange: completions run one at a time.
    auto slot = app::lock_or_recover(running_, kRunningLock);
    const std::uint32_t had = forget_if_dead(*slot, request.model);
    if (!*slot || (*slot)->model != request.model) {
        if (auto started = start(*slot, request.model, std::max(kCompleteContext, had)); !started) {
            return std::unexpected(started.error());
        }
    }
    auto body = completion_body(request);
    if (!body) {
        return std::unexpected(body.error());
    }
    auto& running = **slot;
    auto reply = running.http.post_json("/v1/chat/completions", *body, kRequestTimeout);
    if (!reply) {
        return std::unexpected(domain::InstructError::failed(reply.error()));
    }
    return read_completion_reply(reply->status, reply->body, running.context_size);
}

// Chooses the device for later launches; without a card it is a default InstructDevice. When
// match_card fails, nothing changes. The same device again keeps the running model; a different
// one stops it, and the next prepare or complete starts a child there.
std::expected<void, domain::InstructError> InstructServer::place(std::optional<domain::Card> card) {
    InstructDevice wanted;
    if (card) {
        // The first listing may take up to timings_.listing, so it is done before the locks are
        // taken.
        auto matched = match_card(*card, listed_devices());
        if (!matched) {
            return std::unexpected(matched.error());
        }
        wanted = std::move(*matched);
    }
    auto slot = app::lock_or_recover(running_, kRunningLock);
    auto device = app::lock_or_recover(device_, kDeviceLock);
    if (*device == wanted) {
        return {};
    }
    if (*slot) {
        stop(std::move(**slot));
        slot->reset();
    }
    log::info(kTarget, "the layout pass moves", {{"wanted", debug(wanted)}});
    *device = std::move(wanted);
    return {};
}

// A completion holds running_ for its whole exchange, up to kRequestTimeout; without the flag
// raised first, this would wait that long for the lock.
void InstructServer::release() {
    releasing_.store(true);
    {
        auto slot = app::lock_or_recover(running_, kRunningLock);
        if (*slot) {
            stop(std::move(**slot));
            slot->reset();
        }
    }
    // Lowered only once the slot is empty; left up, it would make the next start fail as being
    // released.
    releasing_.store(false);
}

// Lists once per object, even when several threads ask together. A failed listing is kept too, as
// an empty one, so it is not tried again at each call.
const std::vector<ListedDevice>& InstructServer::listed_devices() {
    std::call_once(listed_once_, [this] { listed_ = list_devices(); });
    return listed_;
}

// Runs the program with --list-devices and parses what it prints. A missing program gives an empty
// list without a warning; a failed spawn, a failed read or a child still running at the deadline
// gives one with a warning.
std::vector<ListedDevice> InstructServer::list_devices() const {
    const auto program = executable(config_);
    if (!is_program(program)) {
        return {};
    }
    auto fail = [](const std::string& debug_text) {
        log::warn(kTarget, "the instruct runtime could not list its devices: " + debug_text +
                               "; formatting will stay on the processor");
        return std::vector<ListedDevice>{};
    };
    auto child = ChildProcess::spawn({.executable = program,
                                      .arguments = {"--list-devices"},
                                      .working_dir = config_.runtime_dir,
                                      .capture_output = true});
    if (!child) {
        return fail("Os { message: \"" + child.error() + "\" }");
    }
    // One deadline covers both reading the output and waiting for the exit, so the second wait
    // gets only the time the first left over.
    const auto deadline = Clock::now() + timings_.listing;
    auto output = child->read_output(deadline, kListingLimit);
    if (!output || !child->wait_until(deadline)) {
        // A listing that hangs is not left behind.
        child->stop();
        return fail("Elapsed(())");
    }
    auto devices = parse_device_listing(domain::lossy_utf8(*output));
    log::info(kTarget, "the instruct runtime listed its devices",
              {{"devices", std::to_string(devices.size())}});
    return devices;
}

}  // namespace velmarin::llm
