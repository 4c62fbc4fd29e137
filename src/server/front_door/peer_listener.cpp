#include "server/front_door/peer_listener.hpp"

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "domain/log.hpp"
#include "infra/identity/openssl.hpp"
#include "server/front_door/acceptor.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "server/front_door/http2_gate.hpp"
#include "server/front_door/socket_address.hpp"
#include "server/front_door/tls_context.hpp"
#include "services/call_limits.hpp"
#include "services/handoff_server.hpp"
#include "services/pair_places.hpp"
#include "services/pairing_server.hpp"
#include "services/transport.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server::peer_listener";

// gRPC tells why a port could not be bound only in its own log; a trial bind gives the system's
// reason. Nothing when the port can be bound.
std::optional<int> bind_error(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        return error;
    }
    return std::nullopt;
}

// Why the TLS library failed, from its error queue.
std::string tls_error() {
    return infra::ossl::error_text("the TLS library gave no reason");
}

// The gate's allowances here, sized from this listener's few threads rather than from the main
// listener's practice of workstations: a paired workstation holds twice the calls the services
// give it, for one that reconnects while its old connection drains; an address without a token
// twice the pairing exchanges it may hold, with room for a stray call whose token is refused. All
// addresses together hold no more streams without a token than the services take: past that, the
// gate makes the address holding the most give one up, where the transport would have had no
// thread left for the newcomer and refused it ("Server Threadpool Exhausted"). Every stream
// without a token that opens, refused or not, costs one of these threads a call started and
// cancelled, so all addresses together open 16 a second once 32 are spent (a joiner makes one or
// two). At 100 a second, four strangers refilling Pair streams on a loaded machine left a joiner
// no thread in about one try of six.
// A paired workstation opens its share of calls at once and 4 a second more: it hands documents
// over one at a time and pings now and then. Every call it opens is one its owner's client may
// have to answer, and one of these threads started, refused or not; and a thread whose call was
// refused goes on a while after the gate has seen the call end, longer the busier the machine,
// so a peer sending its refused deliveries again at once held more threads than its streams
// (beside 4 busy loops per processor, the other peer's Ping failed "Server Threadpool Exhausted"
// in 2 runs of 20) and made the owner's client answer 150 deliveries a second.
FrameLimits peer_frame_limits(const services::CallLimits::Sizes& calls) {
    return FrameLimits{
        .streams_per_workstation = static_cast<int>(2 * calls.per_peer),
        .workstation_open_burst = static_cast<int>(calls.per_peer),
        .workstation_opens_per_second = 4,
        .streams_per_address = static_cast<int>(2 * services::PairPlaces::kPerAddress),
        .streams_per_listener = static_cast<int>(calls.token_free_calls),
        .listener_open_burst = 32,
        .listener_opens_per_second = 16,
    };
}

}  // namespace

std::optional<std::string> unusable_pair(std::string_view certificate_pem,
                                         std::string_view key_pem) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())),
        &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, infra::ossl::no_passphrase, nullptr)
                 : nullptr,
        &X509_free);
    if (!certificate) {
        return tls_error();
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        key_bio
            ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, infra::ossl::no_passphrase, nullptr)
            : nullptr,
        &EVP_PKEY_free);
    if (!key) {
        return tls_error();
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        return tls_error();
    }
    ERR_clear_error();
    return std::nullopt;
}

struct PeerListener::Running {
    Running(std::shared_ptr<services::Pairing> pairing, std::shared_ptr<services::Handoff> handoff,
            std::shared_ptr<app::TokenAuthority> tokens, int max_threads)
        : limits(std::make_shared<services::CallLimits>(
              services::CallLimits::for_threads(std::size_t(max_threads)))),
          pairing_server(std::move(pairing), limits),
          handoff_server(std::move(handoff), std::move(tokens), limits) {}

    // The pairing exchanges' share of the threads and each paired workstation's.
    std::shared_ptr<services::CallLimits> limits;
    services::PairingServer pairing_server;
    services::HandoffServer handoff_server;
    std::unique_ptr<grpc::Server> server;
    // Checks the connections for the server and goes before it; the acceptor goes first.
    std::unique_ptr<Http2Gate> gate;
    std::unique_ptr<Acceptor> acceptor;
    std::uint16_t port = 0;
};

PeerListener::PeerListener(std::shared_ptr<services::Pairing> pairing,
                           std::shared_ptr<services::Handoff> handoff,
                           std::shared_ptr<app::TokenAuthority> peer_tokens,
                           std::stop_token server_stop, Settings settings)
    : pairing_(std::move(pairing)),
      handoff_(std::move(handoff)),
      peer_tokens_(std::move(peer_tokens)),
      settings_(settings),
      on_server_stop_(std::move(server_stop), std::function<void()>([this] { close(); })) {}

PeerListener::~PeerListener() {
    retire(nullptr);
    std::vector<WindingDown> winding;
    {
        std::lock_guard lock(mutex_);
        winding = std::move(winding_down_);
    }
    // Joined here: each ends within the wind-down time.
}

bool PeerListener::retire(std::uint16_t* port) {
    std::lock_guard lock(mutex_);
    auto running = std::exchange(running_, nullptr);
    if (!running) {
        return false;
    }
    if (port != nullptr) {
        *port = running->port;
    }
    wind_down(std::move(running));
    return true;
}

void PeerListener::wind_down(std::shared_ptr<Running> running) {
    // Those that have finished are joined now, so sharing switched on and off all day keeps no
    // thread (nor its stack) for every listener it ever had.
    std::erase_if(winding_down_, [](WindingDown& winding) {
        if (!winding.finished->load()) {
            return false;
        }
        winding.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The listening socket goes at once; calls still running may finish within the wind-down.
    winding_down_.push_back(WindingDown{
        .thread = std::jthread(
            [running = std::move(running), finished, wind_down = settings_.wind_down]() mutable {
                running->acceptor->close();
                running->gate->refuse_new();
                running->server->Shutdown(std::chrono::system_clock::now() + wind_down);
                running->server->Wait();
                running->gate->wait_flushed();
                running.reset();
                finished->store(true);
            }),
        .finished = finished,
    });
}

std::expected<std::uint16_t, std::string> PeerListener::open(std::string_view certificate_pem,
                                                             std::string_view key_pem,
                                                             std::uint16_t port) {
    std::uint16_t earlier_port = 0;
    const bool replaced = retire(&earlier_port);

    // The listener just replaced may still hold the port for a moment: wait, within a bound,
    // for it to let go. Another program holding the port fails at the first try.
    auto error = bind_error(port);
    if (error && *error == EADDRINUSE && replaced && earlier_port == port) {
        const auto give_up = std::chrono::steady_clock::now() + settings_.port_release;
        while (error && *error == EADDRINUSE && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            error = bind_error(port);
        }
    }
    if (error) {
        return std::unexpected("port " + std::to_string(port) +
                               " could not be opened: " + std::strerror(*error));
    }
    if (auto unusable = unusable_pair(certificate_pem, key_pem)) {
        return std::unexpected("that certificate could not be used: " + *unusable);
    }

    auto tls = server_tls_context(certificate_pem, key_pem);
    if (!tls) {
        return std::unexpected("that certificate could not be used: " + tls.error());
    }
    auto running =
        std::make_shared<Running>(pairing_, handoff_, peer_tokens_, settings_.max_threads);
    try {
        running->acceptor =
            std::make_unique<Acceptor>(*SocketAddress::parse("0.0.0.0:" + std::to_string(port)));
    } catch (const std::exception&) {
        return std::unexpected("port " + std::to_string(port) +
                               " could not be opened: the port could not be bound");
    }
    grpc::ServerBuilder builder;
    services::apply_transport_settings(builder);
    end_idle_connections(builder, settings_.connection_idle);
    leave_pings_to_gate(builder);
    bound_transport_reads(builder);
    // Nothing but the two services: no health service here.
    builder.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(nullptr));
    grpc::ResourceQuota quota("peer listener");
    quota.SetMaxThreads(settings_.max_threads);
    builder.SetResourceQuota(quota);
    builder.RegisterService(&running->pairing_server);
    builder.RegisterService(&running->handoff_server);
    running->server = builder.BuildAndStart();
    if (!running->server) {
        return std::unexpected("port " + std::to_string(port) +
                               " could not be opened: the gRPC library could not serve there");
    }
    running->gate = std::make_unique<Http2Gate>(
        grpc_transport(*running->server), *std::move(tls),
        GateSettings{.frames = peer_frame_limits(running->limits->sizes()),
                     .tokens = check_with(peer_tokens_),
                     .token_form = form_with(peer_tokens_),
                     .parties = parties_with(peer_tokens_),
                     .connections = settings_.connections});
    running->acceptor->start([gate = running->gate.get()](int fd, const SocketAddress& peer) {
        return gate->take(fd, peer);
    });
    const auto bound = running->acceptor->local().port();
    running->port = static_cast<std::uint16_t>(bound);
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            // Another open won the race; this one replaces it as the newer.
            wind_down(std::exchange(running_, nullptr));
        }
        running_ = running;
    }
    log::info(kTarget, "listening for paired workstations", {{"port", std::to_string(bound)}});
    return static_cast<std::uint16_t>(bound);
}

void PeerListener::close() {
    if (retire(nullptr)) {
        log::info(kTarget, "the peer listener is closed");
    }
}

}  // namespace velmarin::server
