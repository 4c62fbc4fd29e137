#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>

#include "infra/peer/discovery/announcement.hpp"
#include "server_process.hpp"
#include "support.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/peering.grpc.pb.h"

namespace velmarin {
namespace {

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;

constexpr const char* kToken = "discovery-owner-token";

std::size_t thread_count(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

// A sidecar in this test's namespace, called as its workstation calls it.
class SidecarBrowse : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_OWN_NETWORK_NAMESPACE();
        server_.emplace(
            std::vector<std::string>{"--sidecar", "--data-dir", (dir_.path() / "data").string()},
            std::map<std::string, std::string>{{"VELMARIN_SIDECAR_TOKEN", kToken},
                                               {"NO_COLOR", "1"}},
            dir_.path() / "stderr.txt");
        const auto line = server_->read_line(30s);
        ASSERT_TRUE(line) << e2e::read_file(dir_.path() / "stderr.txt");
        const auto ready = e2e::parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        stub_ = v1::Peering::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                                         grpc::InsecureChannelCredentials()));
    }

    static void as_owner(grpc::ClientContext& context) {
        context.AddMetadata("authorization", std::string("Bearer ") + kToken);
        context.set_deadline(std::chrono::system_clock::now() + 90s);
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    std::unique_ptr<v1::Peering::Stub> stub_;
};

// Reads until a message matches; false when the stream ends first.
template <class Match>
bool read_until(grpc::ClientReaderInterface<v1::Discovered>& reader, Match match,
                v1::Discovered& found) {
    while (reader.Read(&found)) {
        if (match(found)) {
            return true;
        }
    }
    return false;
}

TEST_F(SidecarBrowse, ReportsTheWorkstationsNearbyAndTheirDepartures) {
    infra::Announcement front;
    ASSERT_TRUE(front.announce("Front Desk", "reception", 50443, "7K3Q"));
    infra::Announcement nameless;
    ASSERT_TRUE(nameless.announce("Nameless", "reception", 50444, ""));
    ASSERT_TRUE(nameless.announce("", "reception", 50444, ""));

    grpc::ClientContext context;
    as_owner(context);
    auto reader = stub_->Browse(&context, v1::BrowseRequest());
    // A workstation is reported again as each of its addresses resolves, in either order (its
    // IPv6 one first, now and then, on a busy machine), and the two workstations in either order:
    // the report of each that has its IPv4 address is the one to read.
    const auto with_ipv4 = [](const v1::Discovered& d) {
        return d.present() && std::ranges::find(d.addresses(), "127.0.0.1") != d.addresses().end();
    };
    std::optional<v1::Discovered> front_desk;
    std::optional<v1::Discovered> unnamed;
    v1::Discovered found;
    while ((!front_desk || !unnamed) && reader->Read(&found)) {
        if (with_ipv4(found) && found.window_id() == "7K3Q") {
            front_desk = found;
        } else if (with_ipv4(found) && found.name() == "Nameless-50444") {
            unnamed = found;
        }
    }
    ASSERT_TRUE(front_desk && unnamed);
    EXPECT_EQ(front_desk->name(), "Front Desk");
    EXPECT_EQ(front_desk->hostname(), "reception.local");
    EXPECT_EQ(front_desk->peer_port(), 50443u);
    EXPECT_EQ(unnamed->window_id(), "");
    EXPECT_EQ(unnamed->hostname(), "reception.local");
    EXPECT_EQ(unnamed->peer_port(), 50444u);

    ASSERT_TRUE(front.announce("Front Desk", "reception", 50443, ""));
    ASSERT_TRUE(read_until(
        *reader,
        [](const auto& d) {
            return d.present() && d.name() == "Front Desk" && d.window_id().empty();
        },
        found));

    front.withdraw_announcement();
    nameless.withdraw_announcement();
    std::set<std::string> gone;
    while (gone.size() < 2 && read_until(
                                  *reader, [](const auto& d) { return !d.present(); }, found)) {
        gone.insert(found.name());
        EXPECT_EQ(found.window_id(), "");
        EXPECT_EQ(found.hostname(), "");
        EXPECT_EQ(found.addresses_size(), 0);
        EXPECT_EQ(found.peer_port(), 0u);
    }
    EXPECT_EQ(gone, (std::set<std::string>{"Front-Desk-50443", "Nameless-50444"}));
    context.TryCancel();
    reader->Finish();
}

// A workstation nearby, whose arrival in a browse shows that the call has reached the server
// and started its watch.
bool sees_nearby(grpc::ClientReaderInterface<v1::Discovered>& reader) {
    v1::Discovered found;
    return read_until(
        reader, [](const auto& d) { return d.present() && d.name() == "Nearby"; }, found);
}

TEST_F(SidecarBrowse, CancelledBrowsesGiveTheirThreadsBackWhileNothingChanges) {
    infra::Announcement nearby;
    ASSERT_TRUE(nearby.announce("Nearby", "reception", 50445, ""));
    std::size_t during = 0;
    const auto open_and_cancel = [&] {
        grpc::ClientContext context;
        as_owner(context);
        auto reader = stub_->Browse(&context, v1::BrowseRequest());
        ASSERT_TRUE(sees_nearby(*reader));
        during = thread_count(server_->pid());
        context.TryCancel();
        v1::Discovered ignored;
        while (reader->Read(&ignored)) {
        }
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    };
    ASSERT_NO_FATAL_FAILURE(open_and_cancel());  // the transport's own threads for a first call
    // The first call's watch has ended with it; what is left is the transport's.
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        return thread_count(server_->pid()) < during;
    })) << thread_count(server_->pid())
        << " threads, " << during << " with the call open";
    const auto before = thread_count(server_->pid());

    for (int i = 0; i < 10; ++i) {
        ASSERT_NO_FATAL_FAILURE(open_and_cancel());
    }
    EXPECT_TRUE(velmarin::testing::wait_until([&] {
        return thread_count(server_->pid()) <= before;
    })) << thread_count(server_->pid())
        << " threads, " << before << " before";
}

TEST_F(SidecarBrowse, TheServerStoppingEndsAnOpenBrowse) {
    infra::Announcement nearby;
    ASSERT_TRUE(nearby.announce("Nearby", "reception", 50445, ""));
    grpc::ClientContext context;
    as_owner(context);
    auto reader = stub_->Browse(&context, v1::BrowseRequest());
    ASSERT_TRUE(sees_nearby(*reader));
    server_->signal(SIGTERM);
    v1::Discovered ignored;
    while (reader->Read(&ignored)) {
    }
    reader->Finish();
    ASSERT_EQ(server_->wait_exit(30s), 0);
    // A Browse still open would have held the stop for the whole drain window,
    // and been cut off.
    EXPECT_THAT(e2e::read_file(dir_.path() / "stderr.txt"),
                ::testing::Not(::testing::HasSubstr("connections were still open")));
}

}  // namespace
}  // namespace velmarin
