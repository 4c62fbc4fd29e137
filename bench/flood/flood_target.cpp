#include "flood_target.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "sign_in.hpp"
#include "velmarin/v1/handoff.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDatabaseKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kSidecarToken = "flood-bench-sidecar-token";
constexpr const char* kPair = "/velmarin.v1.Pairing/Pair";
constexpr const char* kWindowId = "7K3Q";

long descriptors_of(pid_t pid) {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace

Sample sample(pid_t pid, bool with_descriptors) {
    const auto status = e2e::read_file("/proc/" + std::to_string(pid) + "/status");
    Sample taken;
    std::smatch found;
    if (std::regex_search(status, found, std::regex("Threads:\\s+(\\d+)"))) {
        taken.threads = std::stol(found[1]);
    }
    if (std::regex_search(status, found, std::regex("VmRSS:\\s+(\\d+)"))) {
        taken.rss_kib = std::stol(found[1]);
    }
    taken.descriptors = with_descriptors ? descriptors_of(pid) : 0;
    return taken;
}

std::string mb(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", double(kib) / 1024.0);
    return text;
}

Sampler::Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}

Sampler::~Sampler() {
    stop_ = true;
    thread_.join();
}

Sample Sampler::peak_and_reset() {
    std::lock_guard lock(mutex_);
    return std::exchange(peak_, Sample{});
}

void Sampler::run() {
    for (int round = 0; !stop_; ++round) {
        Sample now;
        try {
            // Listing twenty thousand descriptors every 50 ms would cost the machine what it
            // measures.
            now = sample(pid_, round % 5 == 0);
        } catch (const std::exception&) {
            return;  // the server has gone
        }
        {
            std::lock_guard lock(mutex_);
            peak_.threads = std::max(peak_.threads, now.threads);
            peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
            peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
        }
        if (now.rss_kib > kRssStopKib) {
            over_limit_ = true;
        }
        if (now.rss_kib > kRssKillKib && !killed_) {
            ::kill(pid_, SIGKILL);
            killed_ = true;
        }
        std::this_thread::sleep_for(50ms);
    }
}

Target::Target(const TargetOptions& options) : options_(options) {
    const auto data = dir_.path() / "data";
    const auto models = dir_.path() / "models";
    std::filesystem::create_directories(models);
    // A hand-placed speech model: listed by name, never loaded.
    std::ofstream(models / (std::string(kInstalledModel) + ".bin")) << "not a real model";
    std::vector<std::string> arguments{"--data-dir",  data.string(), "--bind",
                                       "127.0.0.1:0", "--model-dir", models.string()};
    std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
    const bool sidecar = options.server == "sidecar" || options.server == "peer";
    if (sidecar) {
        arguments.insert(arguments.begin(), "--sidecar");
        env["VELMARIN_SIDECAR_TOKEN"] = kSidecarToken;
        env["HOSTNAME"] = "front-desk.local.";
    } else {
        auto store = infra::open_store(data, kDatabaseKey);
        if (!store) {
            throw std::runtime_error(to_string(store.error()));
        }
        // Nothing is enrolled before the server has an administrator.
        infra::AdminPasswordStore password(*store, std::make_shared<app::SystemClock>());
        if (!password.set("a long enough password")) {
            throw std::runtime_error("the admin password could not be set");
        }
        auto deployment =
            infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
        ca_pem_ = (*deployment)->ca_certificate();
        enrolment_code_ = (*deployment)->enrolment_code();
        store->reset();
        arguments.insert(arguments.end(), {"--admin", ""});
        if (options.server == "plain") {
            arguments.push_back("--insecure-no-tls");
        }
        env["VELMARIN_DB_KEY"] = kDatabaseKey;
    }
    env.insert(options.env.begin(), options.env.end());
    // The server dies with the bench, however the bench ends.
    std::vector<std::string> run_under{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
    if (options.open_files) {
        const auto limit = std::to_string(*options.open_files);
        run_under.insert(run_under.end(),
                         {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
    }
    process_.emplace(arguments, env, dir_.path() / "stderr.txt", std::nullopt, run_under);
    const auto line = process_->read_line(60s);
    const auto ready = line ? e2e::parse_readiness(*line) : std::nullopt;
    if (!ready) {
        throw std::runtime_error("the server did not start: " +
                                 e2e::read_file(dir_.path() / "stderr.txt"));
    }
    port_ = ready->port;
    token_ = sidecar ? kSidecarToken : enrol();
    if (options.server == "peer") {
        share();
    }
}

Target::~Target() {
    if (window_context_) {
        window_context_->TryCancel();
        window_->Finish();
    }
}

void Target::share() {
    // The sidecar's own peer identity, minted as its client mints it.
    e2e::ServerProcess minting(
        {"--peer-identity", "--data-dir", (dir_.path() / "identity").string()},
        {{"COMPUTERNAME", "front-desk"}, {"NO_COLOR", "1"}}, dir_.path() / "identity-stderr.txt");
    const std::string identity = minting.read_rest(60s);
    minting.wait_exit(60s);
    const auto split = identity.find("-----BEGIN PRIVATE KEY-----");
    if (split == std::string::npos) {
        throw std::runtime_error("no peer identity was minted: " +
                                 e2e::read_file(dir_.path() / "identity-stderr.txt"));
    }
    peering_ = v1::Peering::NewStub(channel());
    grpc::ClientContext enabling;
    enabling.AddMetadata("authorization", "Bearer " + token_);
    enabling.set_deadline(std::chrono::system_clock::now() + 60s);
    v1::EnableRequest enable;
    enable.set_cert_pem(identity.substr(0, split));
    enable.set_key_pem(identity.substr(split));
    enable.set_name("Front Desk");
    enable.set_self_peer_id("flood-bench-host");
    v1::EnableResponse enabled;
    const auto status = peering_->Enable(&enabling, enable, &enabled);
    if (!status.ok()) {
        throw std::runtime_error("sharing could not be switched on: " + status.error_message());
    }
    peer_port_ = int(enabled.bound_port());

    // A window left open the whole run, as while a person pairs a machine: a hello draws a
    // challenge, an answer with a message in it.
    window_context_ = std::make_unique<grpc::ClientContext>();
    window_context_->AddMetadata("authorization", "Bearer " + token_);
    v1::OpenWindowRequest open;
    open.set_code("4711");
    open.set_window_id(kWindowId);
    open.set_ttl_seconds(3600);
    window_ = peering_->OpenWindow(window_context_.get(), open);

    v1::PairRequest hello;
    hello.mutable_hello()->set_window_id(kWindowId);
    hello.mutable_hello()->set_client_nonce(std::string(16, 'n'));
    hello.mutable_hello()->set_name("stranger");
    hello.mutable_hello()->set_cert_pem("-----BEGIN CERTIFICATE-----\nstranger\n");
    attack_request_ = hello.SerializeAsString();
}

Endpoint Target::attack(std::optional<std::string> source) const {
    const bool peer = options_.server == "peer";
    // A connection the server neither accepts nor finishes within 5 s, or that takes nothing of
    // what is sent for 10 s, is given up, so a flood goes on and ends when it is told to.
    return {.port = peer ? peer_port_ : port_,
            .options = {.tls = peer || tls(),
                        .source = std::move(source).value_or("127.0.0.1"),
                        .initial_window = std::nullopt,
                        .only = std::nullopt,
                        .connect_limit = 5s,
                        .send_limit = 10s}};
}

std::string_view Target::attack_path() const {
    return options_.server == "peer" ? kPair : kIntroduce;
}

std::shared_ptr<grpc::Channel> Target::channel() const {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    const auto target = "127.0.0.1:" + std::to_string(port_);
    if (!tls()) {
        return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    }
    arguments.SetSslTargetNameOverride("localhost");
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ca_pem_;
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), arguments);
}

grpc::Status Target::server_info(v1::Catalog::Stub* stub) const {
    auto own = stub == nullptr ? v1::Catalog::NewStub(channel()) : nullptr;
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token_);
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    v1::ServerInfo info;
    return (stub == nullptr ? own.get() : stub)->GetServerInfo(&context, {}, &info);
}

grpc::Status Target::list_models(v1::Catalog::Stub& stub, bool& installed) const {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token_);
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    v1::ListModelsResponse listed;
    const auto status = stub.ListModels(&context, {}, &listed);
    installed =
        std::any_of(listed.models().begin(), listed.models().end(), [](const v1::ModelInfo& model) {
            return model.id() == kInstalledModel && model.installed();
        });
    return status;
}

std::string Target::enrol() const {
    auto signed_in = e2e::enrol_workstation(channel(), enrolment_code_, "hw-flood-bench");
    if (!signed_in) {
        throw std::runtime_error(signed_in.error());
    }
    return signed_in->token;
}

Workstation::Workstation(const Target& target)
    : target_(target), stub_(v1::Catalog::NewStub(target.channel())) {
    target_.server_info(stub_.get());
    thread_ = std::thread([this] { run(); });
}

Workstation::~Workstation() {
    stop_ = true;
    thread_.join();
}

void Workstation::run() {
    for (bool listing = false; !stop_; listing = !listing) {
        const auto started = Clock::now();
        Call call{.phase = phase_,
                  .ok = false,
                  .ms = 0,
                  .listing = listing,
                  .listed_without_model = false};
        if (listing) {
            bool installed = false;
            call.ok = target_.list_models(*stub_, installed).ok();
            call.listed_without_model = call.ok && !installed;
        } else {
            call.ok = target_.server_info(stub_.get()).ok();
        }
        call.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        std::this_thread::sleep_until(started + 100ms);
    }
}

Workstation::Summary Workstation::summary(int phase) {
    std::lock_guard lock(mutex_);
    Summary summary;
    std::vector<double> times;
    for (const auto& call : calls_) {
        if (call.phase != phase) {
            continue;
        }
        ++summary.calls;
        summary.ok += call.ok ? 1 : 0;
        summary.listings_ok += call.listing && call.ok ? 1 : 0;
        summary.listed_without_model += call.listed_without_model ? 1 : 0;
        times.push_back(call.ms);
    }
    if (!times.empty()) {
        std::ranges::sort(times);
        summary.p99_ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return summary;
}

}  // namespace velmarin::bench
