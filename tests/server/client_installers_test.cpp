/*
 * Checks which sources choose_installer_sources picks from the options and the carried directory,
 * and what it logs about them. The fixture prepares a bundle directory, an installers directory
 * and a bucket, each with its own release. Each case then builds its sources, refreshes them, and
 * compares the offered version and the logged message with what it expects.
 */
#include "server/client_installers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "origin.hpp"
#include "release_signer.hpp"
#include "stand_ins.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace velmarin::server {
namespace {

using app::testing::FakeLogSink;
using velmarin::testing::InstallerBucket;
using velmarin::testing::Origin;
using velmarin::testing::ReleaseSigner;

// The test finds log entries by these four texts, so a change of wording in the server has to be
// repeated here.
constexpr const char* kBundleMessage =
    "handing out the client installers in this directory, and fetching none";
constexpr const char* kCarriedAloneMessage =
    "handing out the client installers this server carried; --no-update-check, so nothing newer "
    "is fetched";
constexpr const char* kCarriedAndBucketMessage =
    "handing out the client installers this server carried, and any newer one published since";
constexpr const char* kNothingMessage =
    "--no-update-check and no installers beside this server: workstations are offered no client "
    "unless --client-bundle names a directory";

// Each place holds a different windows release, so the release offered after a refresh says
// which sources were used.
class InstallerSources : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the Xs, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/velmarin-sources-XXXXXX";
        root_ = ::mkdtemp(pattern);
        place(root_ / "bundle", "2.0.0");
        place(root_ / "installers", "1.0.0");
        const auto bytes = "bucket 3.0.0";
        // The manifest is made from the same bytes that are published next, so the two describe
        // one file.
        bucket_.publish_manifest(
            "windows", signer_.manifest_for("windows", "3.0.0", "velmarin-3.0.0.exe", bytes));
        bucket_.publish_installer("3.0.0", "velmarin-3.0.0.exe", bytes);
        ::setenv("VELMARIN_TEST_RELEASE_KEY", signer_.public_key_hex().c_str(), 1);
        ::setenv("VELMARIN_TEST_INSTALLERS_BASE", bucket_.base().c_str(), 1);
        sink_ = FakeLogSink::install();
    }
    // The environment and the installed sink belong to the whole process, so they are undone here
    // before another test runs.
    void TearDown() override {
        FakeLogSink::uninstall();
        ::unsetenv("VELMARIN_TEST_RELEASE_KEY");
        ::unsetenv("VELMARIN_TEST_INSTALLERS_BASE");
        std::filesystem::remove_all(root_);
    }

    // Writes an installer and the manifest made from its bytes, so the two agree. The manifest's
    // name is fixed, so a second call for the same directory would replace it. Both streams are
    // temporaries, closed at the end of their statements, so the files are complete on return.
    void place(const std::filesystem::path& dir, const std::string& version) const {
        std::filesystem::create_directories(dir);
        const auto bytes = "installer " + version;
        const auto name = "velmarin-" + version + ".exe";
        std::ofstream(dir / "velmarin-windows-thin.jwt")
            << signer_.manifest_for("windows", version, name, bytes);
        std::ofstream(dir / name) << bytes;
    }

    std::filesystem::path root_;
    ReleaseSigner signer_;
    Origin origin_;
    // Built from origin_, so it must stay declared after it: members are initialised in order of
    // declaration.
    InstallerBucket bucket_{origin_};
    std::shared_ptr<FakeLogSink> sink_;
};

TEST_F(InstallerSources, TheOptionsAndTheCarriedDirectoryChooseTheSources) {
    struct Case {
        bool bundle;
        bool carried;
        bool no_update_check;
        const char* message;  // nullptr: nothing is logged
        std::optional<std::string> offered;
    };
    // A bundle wins over carried installers: the first case offers 2.0.0 and not 1.0.0. With
    // carried installers and the bucket together the newer release is offered, 3.0.0 over 1.0.0.
    // The bucket alone logs none of the messages.
    const Case cases[] = {
        {.bundle = true,
         .carried = true,
         .no_update_check = true,
         .message = kBundleMessage,
         .offered = "2.0.0"},
        {.bundle = false,
         .carried = true,
         .no_update_check = true,
         .message = kCarriedAloneMessage,
         .offered = "1.0.0"},
        {.bundle = false,
         .carried = true,
         .no_update_check = false,
         .message = kCarriedAndBucketMessage,
         .offered = "3.0.0"},
        {.bundle = false,
         .carried = false,
         .no_update_check = true,
         .message = kNothingMessage,
         .offered = std::nullopt},
        {.bundle = false,
         .carried = false,
         .no_update_check = false,
         .message = nullptr,
         .offered = "3.0.0"},
    };
    int data = 0;
    for (const auto& c : cases) {
        // A fresh sink for each case keeps messages of earlier cases out of the counts below.
        sink_ = FakeLogSink::install();
        Args args;
        // Each case gets a data directory of its own, data-0 to data-4, so nothing stored by one
        // case can affect the next.
        args.data_dir = root_ / ("data-" + std::to_string(data++));
        args.no_update_check = c.no_update_check;
        if (c.bundle) {
            args.client_bundle = root_ / "bundle";
        }
        const auto carried = c.carried ? std::optional(root_ / "installers")
                                       : std::optional<std::filesystem::path>();
        auto installers = choose_installer_sources(args, carried);
        installers->refresh({});

        const auto offered = installers->installer(domain::Platform::Windows);
        EXPECT_EQ(offered ? std::optional(offered->release.version) : std::nullopt, c.offered)
            << c.message;
        for (const char* message :
             {kBundleMessage, kCarriedAloneMessage, kCarriedAndBucketMessage, kNothingMessage}) {
            const auto logged = sink_->with_message(message);
            // Comparing pointers is enough, because the cases and this list use the same
            // constants. A null message equals none of them, so all four counts must then be 0.
            EXPECT_EQ(logged.size(), c.message == message ? 1u : 0u) << message;
            // The message about having nothing to offer is left out, as there is no directory for
            // it to name.
            if (c.message == message && message != kNothingMessage) {
                EXPECT_EQ(logged.at(0).field("dir"),
                          (c.bundle ? root_ / "bundle" : root_ / "installers").string());
            }
        }
    }
}

}  // namespace
}  // namespace velmarin::server
