/*
 * Starts a practice server and asks it, as a workstation would, which installer it offers and for
 * the bytes of that installer. Each test first lays out signed manifests and installer files, in a
 * local directory or in a loopback store, and only then starts the server, whose first refresh
 * runs at start. That refresh works in the background, so the tests poll the answers and the log
 * before they judge. The fixture's signer ties both sides together: it signs the manifests, and
 * its public key is handed to the server as the release key.
 */
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "origin.hpp"
#include "practice_support.hpp"
#include "release_signer.hpp"
#include "server_process.hpp"
#include "stand_ins.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/session.grpc.pb.h"

// A practice server handing its workstations installers: from a --client-bundle directory, and
// from the maker's object store played by a loopback stand-in, beside the daily release check.
namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using velmarin::testing::InstallerBucket;
using velmarin::testing::Origin;
using velmarin::testing::ReleaseCheck;
using velmarin::testing::ReleaseSigner;

// Makes at least 700,000 bytes of numbered lines, such as "installer 2.4.0 block 0". The running
// number makes a lost, repeated or shifted piece show up in a comparison, and the version keeps
// two installers apart.
std::string installer_bytes(const std::string& version) {
    std::string bytes;
    for (int i = 0; bytes.size() < 700'000; ++i) {
        bytes += "installer " + version + " block " + std::to_string(i) + "\n";
    }
    return bytes;
}

class WorkstationInstallers : public ::testing::Test {
  protected:
    // Runs after a failed assertion too, and `server_` is empty when the test never got as far as
    // starting one. The locals of the test body, the loopback store among them, are already gone
    // by now.
    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait_exit(30s);
        }
    }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::string stderr_text() const { return read_file(dir_.path() / "stderr.txt"); }

    void start(const std::vector<std::string>& extra, std::map<std::string, std::string> env) {
        // Port 0 lets the system choose a free port; the readiness line tells which one it was.
        std::vector<std::string> arguments = {
            "--data-dir", data_dir().string(), "--insecure-no-tls", "--admin", "",
            "--bind",     "127.0.0.1:0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // insert() leaves existing keys alone, so a test's own values win over these defaults. The
        // release key makes the server accept what `signer_` signs.
        env.insert({{"VELMARIN_DB_KEY", kDatabaseKey},
                    {"NO_COLOR", "1"},
                    {"VELMARIN_TEST_RELEASE_KEY", signer_.public_key_hex()}});
        server_.emplace(arguments, env, dir_.path() / "stderr.txt");
        const auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << stderr_text();
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        session_ = v1::Session::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(ready->port), grpc::InsecureChannelCredentials()));
    }

    // Asks once and does not wait. A failed call is recorded as a test failure, but the response
    // is still returned.
    v1::GetClientReleaseResponse release(const std::string& platform) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        v1::GetClientReleaseRequest request;
        request.set_platform(platform);
        v1::GetClientReleaseResponse response;
        const auto status = session_->GetClientRelease(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    // The release once its installer is there to hand out; the first refresh runs at start.
    v1::GetClientReleaseResponse available_release(const std::string& platform) {
        v1::GetClientReleaseResponse response;
        // The result can be dropped because the last response is returned either way; callers have
        // to check available() themselves, as after a time-out it is still false.
        [[maybe_unused]] const bool available = velmarin::testing::wait_until(
            [&] {
                response = release(platform);
                return response.available();
            },
            2 * velmarin::testing::kEventLimit, 100ms);
        return response;
    }

    // Returns the final status with whatever bytes arrived before it, so a refusal can be checked
    // for having sent nothing. With an offset, only the part from there on is returned.
    std::pair<grpc::Status, std::string> download(const std::string& platform,
                                                  std::uint64_t from_offset) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        v1::DownloadClientRequest request;
        request.set_platform(platform);
        request.set_from_offset(from_offset);
        auto reader = session_->DownloadClient(&context, request);
        std::string bytes;
        v1::ClientChunk chunk;
        while (reader->Read(&chunk)) {
            bytes += chunk.data();
        }
        return {reader->Finish(), bytes};
    }

    // Whether a line holding `text` reaches the log.
    bool logged(const std::string& text) {
        // Reads the whole log anew each time, so a line written before the call counts as well.
        return velmarin::testing::wait_until(
            [&] { return stderr_text().find(text) != std::string::npos; },
            2 * velmarin::testing::kEventLimit, 50ms);
    }

    TempDir dir_;
    ReleaseSigner signer_;
    std::optional<ServerProcess> server_;
    std::unique_ptr<v1::Session::Stub> session_;
};

TEST_F(WorkstationInstallers, ABundleHandsOutWhatTheReleaseKeySignedAndNothingChangedSince) {
    const auto bundle = dir_.path() / "bundle";
    std::filesystem::create_directories(bundle);
    const auto windows = installer_bytes("2.4.0");
    std::ofstream(bundle / "velmarin-windows-thin.jwt")
        << signer_.manifest_for("windows", "2.4.0", "velmarin-setup-2.4.0.exe", windows) << "\n";
    std::ofstream(bundle / "velmarin-setup-2.4.0.exe", std::ios::binary) << windows;
    const auto macos = installer_bytes("2.4.0-mac");
    // A second signer, whose key the server is not given. The macOS installer and its manifest are
    // both in place, so the signature is what is left to refuse.
    ReleaseSigner stranger;
    std::ofstream(bundle / "velmarin-macos-thin.jwt")
        << stranger.manifest_for("macos", "2.4.0", "velmarin-setup-2.4.0.pkg", macos);
    std::ofstream(bundle / "velmarin-setup-2.4.0.pkg", std::ios::binary) << macos;

    start({"--client-bundle", bundle.string(), "--no-update-check"}, {});
    ASSERT_TRUE(logged("handing out the client installers in this directory, and fetching none"));

    const auto offered = available_release("windows");
    ASSERT_TRUE(offered.available()) << stderr_text();
    EXPECT_EQ(offered.version(), "2.4.0");
    EXPECT_EQ(offered.file_name(), "velmarin-setup-2.4.0.exe");
    EXPECT_EQ(offered.sha256(), velmarin::testing::sha256_hex(windows));
    EXPECT_EQ(offered.size_bytes(), windows.size());

    const auto [whole, all] = download("windows", 0);
    ASSERT_TRUE(whole.ok()) << whole.error_message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of some 700,000 bytes
    // on a failure.
    EXPECT_TRUE(all == windows);
    // An odd offset is no multiple of an even chunk size, so the server has to start within a
    // chunk and not merely skip whole ones.
    const auto [resumed, rest] = download("windows", 300'001);
    ASSERT_TRUE(resumed.ok()) << resumed.error_message();
    EXPECT_TRUE(rest == windows.substr(300'001));

    // Signed by somebody else: not offered at all. The refusal is logged once the refresh has
    // dealt with that manifest; before, nothing would be offered anyway.
    ASSERT_TRUE(logged("the client manifest was refused platform=macos")) << stderr_text();
    EXPECT_EQ(release("macos").version(), "");

    // The installer the server keeps is changed on disk: no longer handed out.
    {
        // This changes the server's own copy under its data directory, not the file in the bundle.
        // Appending alters both the size and the digest.
        std::ofstream(data_dir() / "clients" / "velmarin-setup-2.4.0.exe",
                      std::ios::binary | std::ios::app)
            << "and something else";
    }
    // Asked once, without polling: the change has to show in the very next answer. The version is
    // still named, unlike for the refused manifest; only the installer is withheld.
    const auto changed = release("windows");
    EXPECT_EQ(changed.version(), "2.4.0");
    EXPECT_FALSE(changed.available());
    const auto [refused, nothing] = download("windows", 0);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(refused.error_message(), "the installer is still being fetched; ask again shortly");
    EXPECT_TRUE(nothing.empty());
}

TEST_F(WorkstationInstallers, ANewerReleaseComesFromTheObjectStoreAndANewerServerIsNoticed) {
    // Declared first, and so destroyed last, because the bucket and the release check are both
    // built on it.
    Origin origin;
    InstallerBucket bucket(origin);
    ReleaseCheck service(origin);
    const auto windows = installer_bytes("2.5.0");
    // Everything is published before start(), so that the first refresh already finds it.
    bucket.publish_manifest(
        "windows", signer_.manifest_for("windows", "2.5.0", "velmarin-setup-2.5.0.exe", windows));
    bucket.publish_installer("2.5.0", "velmarin-setup-2.5.0.exe", windows);
    service.answer_version("9.9.9");

    start({"--update-endpoint", service.endpoint()},
          {{"VELMARIN_TEST_INSTALLERS_BASE", bucket.base()},
           {"VELMARIN_TEST_UPDATE_CHECK_DELAY_S", "1"},
           // The refresh says at debug level that a platform has no manifest.
           {"VELMARIN_LOG", "info,velmarin_infra::clients=debug"}});

    const auto offered = available_release("windows");
    ASSERT_TRUE(offered.available()) << stderr_text();
    EXPECT_EQ(offered.version(), "2.5.0");
    const auto [status, bytes] = download("windows", 0);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(bytes == windows);
    ASSERT_TRUE(logged("no client manifest is published for this platform platform=macos"))
        << stderr_text();
    EXPECT_EQ(release("macos").version(), "");

    ASSERT_TRUE(logged("a newer Velmarin server has been published")) << stderr_text();
    const auto text = stderr_text();
    // Cuts out the one line that holds the message. In "up\nINFO a newer\n" the match is at 8 and
    // the newline before it at 2, so 12 characters from 3 give "INFO a newer". On the first line
    // rfind() finds nothing, and npos + 1 wraps to 0, the start of the text.
    const auto line_start =
        text.rfind('\n', text.find("a newer Velmarin server has been published"));
    const auto line = text.substr(line_start + 1, text.find('\n', line_start + 1) - line_start - 1);
    EXPECT_NE(line.find("INFO"), std::string::npos) << line;
    EXPECT_NE(line.find("published=9.9.9"), std::string::npos) << line;
    // This is the version of the server under test, so the expectation has to move along with it.
    EXPECT_NE(line.find("running=1.7.1"), std::string::npos) << line;
}

}  // namespace
}  // namespace velmarin::e2e
