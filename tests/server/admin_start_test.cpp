/*
 * Checks how start-up decides on, binds and announces the admin surface: the readiness text, the
 * choice of address, the page link, the plain HTTP warning and the notices about passwords and
 * enrolment. The binding tests go from Args through bind_or_fail to a real socket on a port the
 * system picks, and one of them then asks /healthz over it. Log messages are read through
 * FakeLogSink, which is installed before the call under test and uninstalled afterwards, so that
 * messages from one case are not counted in another.
 */
#include "server/admin_start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/error_chain.hpp"
#include "tests/app/fakes/admin_password_fake.hpp"
#include "tests/app/fakes/asr_fake.hpp"
#include "tests/app/fakes/deployment_fake.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/app/fakes/offered_models_fake.hpp"

namespace velmarin::server {
namespace {

using app::testing::FakeLogSink;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The path follows the id, so model("a") points to /models/a.bin. No file is created there.
domain::ModelFile model(const std::string& id) {
    return domain::ModelFile{.id = domain::ModelId(id),
                             .engine = domain::EngineId(std::string(domain::kWhisperEngine)),
                             .path = "/models/" + id + ".bin",
                             .kind = domain::ModelKind::Transcription};
}

TEST(AdminStart, ReadinessNeedsARuntimeAndAnOfferedModel) {
    app::EngineRegistry none;
    app::EngineRegistry one;
    one.register_engine(
        std::make_shared<app::testing::FakeAsrEngine>(std::string(domain::kWhisperEngine)));
    app::testing::FakeOfferedModels offered;
    offered.installed = {model("a"), model("b")};
    offered.withheld = {domain::ModelId("b")};

    // The missing runtime is reported even though a model is on offer, so it comes before the
    // model count.
    EXPECT_EQ(readiness_text(none, offered),
              (app::Readiness{.ready = false, .text = "no speech runtime was loaded"}));
    // Two models are installed and "b" is withheld, which leaves the one that is counted.
    EXPECT_EQ(readiness_text(one, offered),
              (app::Readiness{.ready = true, .text = "ready, 1 model(s) installed"}));
    offered.withheld.push_back(domain::ModelId("a"));
    EXPECT_EQ(readiness_text(one, offered),
              (app::Readiness{.ready = false, .text = "no models are installed"}));
    // A not_installed error from the listing reads the same as having no models, while
    // listing_failed is reported with its own reason.
    offered.list_error = domain::TranscribeError::not_installed(domain::ModelId("a"));
    EXPECT_EQ(readiness_text(one, offered).text, "no models are installed");
    offered.list_error = domain::TranscribeError::listing_failed("Too many open files");
    EXPECT_EQ(readiness_text(one, offered),
              (app::Readiness{.ready = false,
                              .text = "the model directory could not be listed: Too many open "
                                      "files"}));
}

TEST(AdminStart, TheAdminAddressDependsOnTheModeAndTheOption) {
    // With no --admin option the default depends on the mode: a practice server gets port 9080 on
    // every interface, a sidecar gets no admin surface.
    Args practice;
    EXPECT_EQ(admin_address(practice)->to_string(), "0.0.0.0:9080");
    Args sidecar;
    sidecar.sidecar = true;
    EXPECT_EQ(admin_address(sidecar), std::nullopt);
    // An empty option differs from an unset one: it turns the surface off where the default would
    // have bound it.
    practice.admin = "";
    EXPECT_EQ(admin_address(practice), std::nullopt);
    sidecar.admin = "[::1]:9081";
    EXPECT_EQ(admin_address(sidecar)->to_string(), "[::1]:9081");
    practice.admin = "localhost:9080";
    try {
        admin_address(practice);
        // Reached only if no error was thrown, since a host name must be refused rather than
        // resolved.
        ADD_FAILURE() << "a host name is no address";
    } catch (const StartupError& error) {
        EXPECT_STREQ(error.what(), "--admin localhost:9080 is not an address");
        // The outer message names the option and its value, and the nested cause says what form
        // was expected, so both must survive the formatting.
        EXPECT_EQ(format_error_chain(error),
                  "Error: --admin localhost:9080 is not an address\n\nCaused by:\n    not a socket "
                  "address (an IP address and a port, such as 127.0.0.1:0)\n");
    }
}

TEST(AdminStart, ThePageAddressNamesThisServerForEveryInterface) {
    // A wildcard address is no use in a browser, so the link shows a placeholder and keeps the
    // port. A specific address is printed as it is, with brackets for IPv6.
    EXPECT_EQ(admin_page_url(*SocketAddress::parse("0.0.0.0:9080")),
              "http://<this server>:9080/admin");
    EXPECT_EQ(admin_page_url(*SocketAddress::parse("[::]:9080")),
              "http://<this server>:9080/admin");
    EXPECT_EQ(admin_page_url(*SocketAddress::parse("127.0.0.1:41234")),
              "http://127.0.0.1:41234/admin");
    EXPECT_EQ(admin_page_url(*SocketAddress::parse("[::1]:9080")), "http://[::1]:9080/admin");
}

// Whether this system can bind the IPv6 loopback address at all.
bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Creating the socket is not enough: the kernel may support IPv6 while ::1 is not configured,
    // and only bind shows that. The port stays 0, so the probe cannot clash with a port in use.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The admin surface bound as start-up binds it. A failure to bind fails the test with start-up's
// own account of it.
std::optional<BoundAdmin> bind_or_fail(const Args& args) {
    try {
        auto bound = bind_admin_surface(args);
        // Binding nothing is a valid outcome for start-up, but the callers here set an address, so
        // it counts as a failure. Both failure paths return an empty optional, which callers must
        // check before use.
        if (!bound) {
            ADD_FAILURE() << "--admin " << args.admin.value_or("<none>") << " bound nothing";
        }
        return bound;
    } catch (const std::exception& error) {
        ADD_FAILURE() << format_error_chain(error);
        return std::nullopt;
    }
}

TEST(AdminStart, OnlyLoopbackProperIsSparedThePlainHttpWarning) {
    if (!has_ipv6_loopback()) {
        GTEST_SKIP() << "this system cannot bind the IPv6 loopback address [::1]";
    }
    struct Case {
        const char* admin;
        bool warned;
    };
    const Case cases[] = {
        {.admin = "127.0.0.1:0", .warned = false},
        {.admin = "[::1]:0", .warned = false},
        {.admin = "[::ffff:127.0.0.1]:0", .warned = true},
        {.admin = "0.0.0.0:0", .warned = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.admin);
        auto sink = FakeLogSink::install();
        Args args;
        args.admin = c.admin;
        auto bound = bind_or_fail(args);
        // The warnings are collected and the sink uninstalled before the ASSERT below, which
        // leaves the test at once on failure and would otherwise keep the sink installed.
        auto warnings = sink->with_message(
            "the admin surface is answering on the network in plain HTTP. Its password, and the "
            "enrolment code it shows, cross unencrypted. Bind it to loopback or put it behind "
            "something that terminates TLS.");
        FakeLogSink::uninstall();
        ASSERT_TRUE(bound);
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    }
}

// The status line of /healthz asked over `family` at the loopback address, or what went wrong.
std::string healthz_over(int family, std::uint16_t port) {
    // Large enough and suitably aligned for either family; length then tells connect how much of
    // it is in use.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // The text is taken before close, which may overwrite errno.
        std::string error = std::strerror(errno);
        ::close(fd);
        return "no connection: " + error;
    }
    // A server that accepts but never answers makes recv give up after 30 seconds instead of
    // hanging the test.
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /healthz HTTP/1.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; SIGPIPE would end
    // the whole test program.
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[256] = {};
    auto n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    // A failed or empty read gives an empty string, so the caller's comparison fails and shows it.
    // Without a line break, find returns npos and substr keeps the whole answer.
    std::string answer(buffer, n > 0 ? std::size_t(n) : 0);
    return answer.substr(0, answer.find("\r\n"));
}

TEST(AdminStart, AnIpv6AddressBindsDualStackAsTheSystemDoes) {
    int v6only = 0;
    // If the file cannot be opened, v6only stays 0 and the loopback probe below decides whether
    // the test can run.
    std::ifstream("/proc/sys/net/ipv6/bindv6only") >> v6only;
    if (v6only != 0) {
        GTEST_SKIP() << "this system makes IPv6 sockets IPv6-only by default";
    }
    if (!has_ipv6_loopback()) {
        GTEST_SKIP() << "this system cannot bind the IPv6 loopback address [::1]";
    }
    struct Case {
        const char* admin;
        std::vector<int> families;
    };
    // One socket on [::] must answer both families, whereas the IPv4-mapped address is asked over
    // IPv4 only.
    const Case cases[] = {
        {.admin = "[::]:0", .families = {AF_INET, AF_INET6}},
        {.admin = "[::ffff:127.0.0.1]:0", .families = {AF_INET}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.admin);
        Args args;
        args.admin = c.admin;
        auto bound = bind_or_fail(args);
        ASSERT_TRUE(bound);
        // Read before bound is moved from in the next call. It is the port the system picked in
        // place of 0.
        const auto port = bound->local.port();
        app::TaskGroup tasks;
        // The surface is given no administration, metrics or readiness, so /healthz has to answer
        // 200 without them.
        serve_admin(std::move(*bound),
                    std::make_shared<const infra::admin::AdminSurface>(infra::admin::AdminSurface{
                        .administration = std::nullopt, .metrics = nullptr, .readiness = nullptr}),
                    tasks);
        for (int family : c.families) {
            EXPECT_EQ(healthz_over(family, port), "HTTP/1.1 200 OK")
                << (family == AF_INET ? "over IPv4" : "over IPv6");
        }
        // The stop is requested before the join, so the case ends its own server before the next
        // one starts.
        tasks.request_stop();
        tasks.join();
    }
}

// Gives each test an empty data directory, a new log sink and fakes for the deployment and the
// password. The process id in the directory name keeps parallel runs apart, and SetUp clears the
// path first because a leftover setup code file would upset the checks on whether it exists.
class Notices : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("admin-notices-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sink_ = FakeLogSink::install();
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::shared_ptr<FakeLogSink> sink_;
    app::testing::FakeDeployment deployment_{"dep-1", "ABCD-EFGH-JKLM"};
    app::testing::FakeAdminPassword password_;
    // Only used to build the page link in the notices; these tests do not bind it.
    std::optional<SocketAddress> admin_ = SocketAddress::parse("127.0.0.1:41234");
};

TEST_F(Notices, AFirstRunNamesThePageAndTheCodeFileButNeverTheCode) {
    auto code = first_run_setup_code(dir_, false, false, true);
    ASSERT_TRUE(code);
    // The code is passed as a plain pointer, so the object that owns it must outlive the call.
    announce_deployment(deployment_, password_, dir_, admin_, false, code.get());
    auto warnings = sink_->with_message(
        "nobody administers this server yet. Open that page on the practice's network and choose "
        "the administrator password. Until you do, no workstation can enrol.");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("setup"), "http://127.0.0.1:41234/admin");
    // The log field holds the path of the code file, so whoever reads the log is pointed to the
    // file.
    EXPECT_EQ(warnings[0].field("code_file"), (dir_ / "admin-setup-code").string());
    ASSERT_EQ(sink_->with_message("this deployment").size(), 1u);
}

TEST_F(Notices, TheCodeFileGoesOnceAPasswordExistsAndIsNotMadeForAUsedServer) {
    // The returned object is gone at the end of this statement, yet the file stays, as the check
    // two lines down shows.
    ASSERT_TRUE(first_run_setup_code(dir_, false, false, true));
    // With the third argument true no code is returned, but a file that is already there is left
    // alone.
    EXPECT_FALSE(first_run_setup_code(dir_, false, true, true));
    EXPECT_TRUE(fs::exists(dir_ / "admin-setup-code"));
    // With the second argument true the existing file is removed as well.
    EXPECT_FALSE(first_run_setup_code(dir_, true, false, true));
    EXPECT_FALSE(fs::exists(dir_ / "admin-setup-code"));
    // With the last argument false neither a code nor a file is made, even though the other flags
    // match the first call.
    EXPECT_FALSE(first_run_setup_code(dir_, false, false, false));
    EXPECT_FALSE(fs::exists(dir_ / "admin-setup-code"));
}

TEST_F(Notices, EachStateGetsItsOwnNotice) {
    // Both calls log to the same sink and are told apart by their message: first a server with
    // enrolled workstations, then one with no admin address. No setup code exists in either case.
    admin_password_warnings(dir_, admin_, true, nullptr);
    admin_password_warnings(dir_, std::nullopt, false, nullptr);
    EXPECT_EQ(sink_
                  ->with_message(
                      "this server has workstations enrolled and no administrator password. It "
                      "will not let anyone set one from a browser, and no new workstation can "
                      "enrol. Dictation is unaffected. Run --set-admin-password on this machine.")
                  .size(),
              1u);
    auto none = sink_->with_message(
        "this server has no administrator password and no admin surface to set one on, so no "
        "workstation will ever be able to enrol. Start it with --admin, or run "
        "--set-admin-password on this machine.");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].field("data_dir"), dir_.string());

    // Once a password is set, the notice points to the administrator's page instead of asking for
    // a password.
    password_.reset("a long enough password");
    // An expiry 30 days ahead is close enough to bring the certificate warning. The floor drops
    // the clock's finer ticks to give a time in whole seconds.
    deployment_.expires_at_ = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now() + std::chrono::days(30));
    announce_deployment(deployment_, password_, dir_, admin_, true, nullptr);
    auto page = sink_->with_message(
        "the administrator's page. The enrolment code for a new workstation is on it.");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].field("admin"), "http://127.0.0.1:41234/admin");
    // The same announce_deployment call must log this warning alongside the page notice, so
    // neither replaces the other.
    EXPECT_EQ(sink_
                  ->with_message(
                      "this deployment's certificate authority is running out. Every "
                      "workstation pinned to it will stop trusting this server when it does, and "
                      "rejoining means enrolling each of them again. Ask before it happens, not "
                      "after.")
                  .size(),
              1u);
}

}  // namespace
}  // namespace velmarin::server
