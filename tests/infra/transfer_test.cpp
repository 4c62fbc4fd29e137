/*
 * Runs the downloader against small local servers and checks the partial file, the Range headers
 * sent, the progress reports, the log lines and the error text. A fixture owns a scratch
 * directory, an origin and a captured log; a derived fixture sends HTTPS through a local proxy
 * named in the environment. Most answers an origin can give are covered by one table, while
 * cancellation, report spacing and copying from a directory have tests of their own. Tests that
 * cancel run the fetch on a second thread, and stop it before asserting anything that could leave
 * the test early.
 */
#include "infra/transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "connect_proxy.hpp"
#include "origin.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace {

using namespace velmarin;
using namespace std::chrono_literals;
using app::testing::FakeLogSink;
using infra::TransferError;
using ::testing::HasSubstr;
using velmarin::testing::ConnectProxy;
using velmarin::testing::GeneratedFile;
using velmarin::testing::Origin;
using velmarin::testing::Route;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held; the stream closes at the end of the statement, so the bytes are
// there for the next reader.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Report {
    std::uint64_t done;
    std::uint64_t total;
    bool operator==(const Report&) const = default;
};

// Fixture for one fetch at a time into partial_. The origin records the requests it gets, and the
// sink records the log lines that the tests count.
class Transfer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together give each test its own directory, also when several
        // test processes run at once. Leftovers of an earlier run are removed before it is
        // created.
        dir_ = std::filesystem::temp_directory_path() /
               ("velmarin-transfer-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        partial_ = dir_ / "model.bin.part";
        sink_ = FakeLogSink::install();
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        std::filesystem::remove_all(dir_);
    }

    infra::Artefact artefact(std::vector<std::string> urls, std::uint64_t size) const {
        return {.label = "model",
                .file_name = "model.bin",
                .urls = std::move(urls),
                .size_bytes = size};
    }

    // Fetches over HTTP into partial_ and keeps every progress report. The lock is there because
    // some tests run this on a second thread while the test body continues.
    std::expected<void, TransferError> fetch(const infra::Artefact& what,
                                             std::stop_token cancel = {}) {
        return infra::Source::http().fetch(
            what, partial_,
            [this](std::uint64_t done, std::uint64_t total) {
                std::lock_guard lock(mutex_);
                reports_.push_back({done, total});
            },
            std::move(cancel));
    }

    // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // Gives one element per request for the path, in the order the origin lists them; an element
    // without a value stands for a request that had no Range header.
    std::vector<std::optional<std::string>> ranges(const std::string& path) const {
        std::vector<std::optional<std::string>> out;
        for (const auto& request : origin_.requests(path)) {
            out.push_back(request.range);
        }
        return out;
    }

    std::filesystem::path dir_;
    std::filesystem::path partial_;
    std::shared_ptr<FakeLogSink> sink_;
    Origin origin_;
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// One fetch of a 1000-byte file against an origin set up per case.
struct Case {
    const char* name;
    std::function<void(Origin&, const GeneratedFile&)> serve;
    std::vector<std::string> paths;  // the artefact's URLs, on the origin
    std::uint64_t partial = 0;       // bytes of the file already in the partial file
    std::string error;               // empty: the fetch succeeds and the file is whole
    // Maps a path to the Range headers expected there, one per request. Paths left out of the map
    // are not checked.
    std::map<std::string, std::vector<std::optional<std::string>>> ranges;
    // Left empty, the reports of that case are not checked.
    std::optional<Report> first_report;
    // Counts the URLs expected to fail. It is compared in every case, so the default of 0 asserts
    // that no source failed.
    std::size_t warnings = 0;
    bool restarted = false;  // the "ignored the resume" line
};

TEST_F(Transfer, AgainstTheOriginPerCase) {
    const GeneratedFile file(1000, 7);
    const std::string range100 = "bytes=100-";
    const Case cases[] = {
        {.name = "a 206 appends to the partial file",
         .serve = [](Origin& o, const GeneratedFile& f) { o.serve("/a", {.generated = f}); },
         .paths = {"/a"},
         .partial = 100,
         .ranges = {{"/a", {range100}}},
         .first_report = Report{100, 1000}},
        {.name = "a 200 to a resume starts over",
         .serve =
             [](Origin& o, const GeneratedFile& f) {
                 // The origin answers with the whole file although a range was asked for.
                 // Appending that to the 100 bytes already there would give 1100 bytes, so the
                 // fetch has to begin again and its first report is 0.
                 o.serve("/a", {.generated = f, .ignore_range = true});
             },
         .paths = {"/a"},
         .partial = 100,
         .ranges = {{"/a", {range100}}},
         .first_report = Report{0, 1000},
         .restarted = true},
        {.name = "an empty partial file sends no range",
         .serve = [](Origin& o, const GeneratedFile& f) { o.serve("/a", {.generated = f}); },
         .paths = {"/a"},
         .ranges = {{"/a", {std::nullopt}}},
         .first_report = Report{0, 1000}},
        {.name = "a 404, then a 200",
         .serve = [](Origin& o, const GeneratedFile& f) { o.serve("/b", {.generated = f}); },
         .paths = {"/missing", "/b"},
         .ranges = {{"/missing", {std::nullopt}}, {"/b", {std::nullopt}}},
         .warnings = 1},
        {.name = "every URL failing gives the last one's error",
         .serve = [](Origin& o, const GeneratedFile&) { o.serve("/broken", {.status = 500}); },
         .paths = {"/missing", "/broken"},
         .error = "/broken answered 500 Internal Server Error",
         .warnings = 2},
        {.name = "no URLs",
         .serve = [](Origin&, const GeneratedFile&) {},
         .paths = {},
         .error = "the download failed: no sources are configured"},
        {.name = "a redirect keeps the range",
         .serve =
             [](Origin& o, const GeneratedFile& f) {
                 // Both hops are expected to see the same Range header; if it were lost at the
                 // redirect, the second server would send the file from its start.
                 o.serve("/moved", {.redirect = o.url("/a")});
                 o.serve("/a", {.generated = f});
             },
         .paths = {"/moved"},
         .partial = 100,
         .ranges = {{"/moved", {range100}}, {"/a", {range100}}},
         .first_report = Report{100, 1000}},
        {.name = "a redirect to another scheme fails that URL",
         .serve =
             [](Origin& o, const GeneratedFile& f) {
                 // The redirect target is never contacted as a source: the URL counts as failed,
                 // which gives the one warning, and the fetch goes on to the second URL.
                 o.serve("/elsewhere", {.redirect = "ftp://127.0.0.1/model.bin"});
                 o.serve("/a", {.generated = f});
             },
         .paths = {"/elsewhere", "/a"},
         .warnings = 1},
        {.name = "no length: the total is the announced size",
         .serve =
             [](Origin& o, const GeneratedFile& f) {
                 // Without a length in the answer the total of 1000 can only come from the
                 // artefact's size_bytes.
                 o.serve("/a", {.generated = f, .no_length = true});
             },
         .paths = {"/a"},
         .first_report = Report{0, 1000}},
        {.name = "a reset mid-body: the next URL resumes",
         .serve =
             [](Origin& o, const GeneratedFile& f) {
                 // The 300 bytes that arrived before the reset stay in the partial file, so the
                 // second URL is asked for "bytes=300-" and not for the whole file.
                 o.serve("/reset", {.generated = f, .reset_after = 300});
                 o.serve("/a", {.generated = f});
             },
         .paths = {"/reset", "/a"},
         .ranges = {{"/reset", {std::nullopt}}, {"/a", {"bytes=300-"}}},
         .warnings = 1},
        {.name = "a range from the wrong place leaves the file alone",
         .serve =
             [](Origin& o, const GeneratedFile& f) {
                 // The request asks for bytes from 100, but the answer says it starts at 0.
                 // Appending it would put the wrong bytes at offset 100, so it is expected to be
                 // refused.
                 o.serve("/a", {.generated = f, .range_starts_at = 0});
             },
         .paths = {"/a"},
         .partial = 100,
         .error = "answered bytes from 0 instead of 100",
         .warnings = 1},
        {.name = "a body past the announced size is cut",
         .serve =
             [](Origin& o, const GeneratedFile&) {
                 // The origin holds 5000 bytes while the artefact announces 1000, so the limit
                 // that applies is the artefact's and not the server's length.
                 o.serve("/a", {.generated = GeneratedFile(5000, 7)});
             },
         .paths = {"/a"},
         .error = "sent more than the 1000 bytes announced",
         .warnings = 1},
        {.name = "a partial file as long as the artefact gets a 416",
         .serve = [](Origin& o, const GeneratedFile& f) { o.serve("/a", {.generated = f}); },
         .paths = {"/a"},
         .partial = 1000,
         .error = "answered 416 Range Not Satisfiable",
         .warnings = 1},
    };
    // Each case gets a new origin, partial file, report list and log sink, because the checks
    // below count requests and log lines and would otherwise include those of earlier cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This local origin is the one in use here, not the fixture's origin_. That is why the
        // Range headers are gathered by hand below instead of through ranges(), which reads
        // origin_.
        Origin origin;
        c.serve(origin, file);
        std::filesystem::remove(partial_);
        // With 0 bytes no file is created at all, so those cases start without a partial file.
        if (c.partial > 0) {
            write_file(partial_, file.bytes(0, c.partial));
        }
        reports_.clear();
        sink_ = FakeLogSink::install();
        std::vector<std::string> urls;
        for (const auto& path : c.paths) {
            urls.push_back(origin.url(path));
        }

        const auto result = fetch(artefact(urls, 1000));

        // The ASSERT lines leave the whole test, so a case that ends the wrong way also keeps the
        // later cases from running.
        if (c.error.empty()) {
            ASSERT_TRUE(result) << to_string(result.error());
            EXPECT_EQ(read_all(partial_), file.all());
        } else {
            ASSERT_FALSE(result);
            EXPECT_THAT(to_string(result.error()), HasSubstr(c.error));
        }
        for (const auto& [path, expected] : c.ranges) {
            std::vector<std::optional<std::string>> seen;
            for (const auto& request : origin.requests(path)) {
                seen.push_back(request.range);
            }
            EXPECT_EQ(seen, expected) << path;
        }
        if (c.first_report) {
            ASSERT_FALSE(reports_.empty());
            EXPECT_EQ(reports_.front(), *c.first_report);
        }
        // The line is logged for each failed URL, even when there is no next one: two failing URLs
        // give two warnings. With no URLs there is none, and the comparison with the last warning
        // is skipped.
        const auto warned = sink_->with_message("source failed, trying the next");
        EXPECT_EQ(warned.size(), c.warnings);
        if (!result && !warned.empty()) {
            EXPECT_EQ(warned.back().field("error"), to_string(result.error()))
                << "the last URL is logged too";
        }
        EXPECT_EQ(sink_->with_message("the source ignored the resume; starting over").size(),
                  c.restarted ? 1U : 0U);
    }
}

TEST_F(Transfer, FailedUrlsLeaveWhatWasThereAndNameTheirStatus) {
    // Ten bytes are enough to show whether the body of an error answer is appended to the file or
    // the file is cut.
    write_file(partial_, "0123456789");
    origin_.serve("/gone", {.status = 404});
    const auto result = fetch(artefact({origin_.url("/gone")}, 1000));
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()),
              "the download failed: " + origin_.url("/gone") + " answered 404 Not Found");
    EXPECT_EQ(read_all(partial_), "0123456789");
}

// An HTTPS origin behind the proxy that https_proxy names, as libcurl finds it in the environment.
class BehindAProxy : public Transfer {
  protected:
    void SetUp() override {
        Transfer::SetUp();
        for (const char* name : kProxyVariables) {
            // The value has to be copied into saved_ before the variable is unset, since the
            // pointer from getenv need not stay valid after that.
            if (const char* value = std::getenv(name)) {
                saved_.emplace_back(name, value);
            }
            ::unsetenv(name);
        }
        ::setenv("https_proxy", proxy_.url().c_str(), 1);
    }
    // Clears every variable first, so that https_proxy does not outlive a test that found it
    // unset, then restores those that had a value.
    void TearDown() override {
        for (const char* name : kProxyVariables) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        Transfer::TearDown();
    }

    // Uses the origin's own port; the CONNECT list checked below therefore names the origin and
    // not the proxy.
    std::string https_url(const Origin& origin, const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(origin.port()) + path;
    }

    // Does what fetch() does, but gives the source the proxy's authority file for verifying
    // certificates, and offers no way to cancel.
    std::expected<void, TransferError> fetch_through_proxy(const infra::Artefact& what) {
        return infra::Source::http({.trusted_authorities = proxy_.authority_file()})
            .fetch(what, partial_,
                   [this](std::uint64_t done, std::uint64_t total) {
                       std::lock_guard lock(mutex_);
                       reports_.push_back({done, total});
                   },
                   {});
    }

    // Both spellings are listed because libcurl looks for the lower-case and the upper-case form
    // of these names.
    static constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                      "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    ConnectProxy proxy_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(BehindAProxy, AResumeContinuesThePartialFileWithARange) {
    const GeneratedFile file(1000, 11);
    origin_.serve("/model.bin", {.generated = file});
    write_file(partial_, file.bytes(0, 100));

    const auto result = fetch_through_proxy(artefact({https_url(origin_, "/model.bin")}, 1000));

    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(read_all(partial_), file.all());
    // Exactly one request with one range: the proxy's answer to CONNECT must not be taken for the
    // origin's answer to the resume.
    EXPECT_EQ(ranges("/model.bin"), (std::vector<std::optional<std::string>>{"bytes=100-"}));
    EXPECT_EQ(proxy_.connects(),
              (std::vector<std::string>{"127.0.0.1:" + std::to_string(origin_.port())}));
    ASSERT_FALSE(reports().empty());
    // The first report starts at the 100 bytes already on disk, which shows that the fetch took
    // the answer as a continuation.
    EXPECT_EQ(reports().front(), (Report{100, 1000}));
    EXPECT_TRUE(sink_->with_message("the source ignored the resume; starting over").empty());
}

TEST_F(BehindAProxy, AFailedAnswerLeavesThePartialFileAsItWas) {
    write_file(partial_, "0123456789");
    origin_.serve("/gone", {.status = 404});
    const auto url = https_url(origin_, "/gone");

    const auto result = fetch_through_proxy(artefact({url}, 1000));

    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "the download failed: " + url + " answered 404 Not Found");
    EXPECT_EQ(read_all(partial_), "0123456789");
    // One CONNECT shows that the 404 came through the tunnel and that the failed URL was not tried
    // again.
    EXPECT_EQ(proxy_.connects().size(), 1u);
}

TEST_F(Transfer, CancelDuringAStallKeepsTheBytesAndTheNextFetchResumes) {
    const GeneratedFile file(1000, 3);
    // The origin sends 400 of the 1000 bytes and then holds the connection, so without a cancel
    // the fetch would keep waiting.
    origin_.serve("/a", {.generated = file, .stall_after = 400});
    std::stop_source cancel;
    auto running = std::async(std::launch::async, [&] {
        return fetch(artefact({origin_.url("/a")}, 1000), cancel.get_token());
    });
    // Waits for the bytes to show in the file and not merely for the request, because the checks
    // below depend on exactly 400 bytes having been written.
    const bool stalled =
        velmarin::testing::wait_until([&] { return infra::file_len_or_zero(partial_) >= 400; });
    // The stop comes before the assertion on purpose. A failed ASSERT returns from the test, and
    // the destructor of a future from std::async waits for its task, which would still be stalled.
    cancel.request_stop();
    ASSERT_TRUE(stalled) << "the first 400 bytes never arrived";
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TransferError::cancelled());
    EXPECT_EQ(read_all(partial_), file.bytes(0, 400));
    // A cancelled fetch is not a failed source, so nothing is logged and no further URL would be
    // tried.
    EXPECT_TRUE(sink_->with_message("source failed, trying the next").empty());

    // Serves the same path again without the stall. The partial file still holds 400 bytes, so the
    // last recorded request has to ask for "bytes=400-".
    origin_.serve("/a", {.generated = file});
    ASSERT_TRUE(fetch(artefact({origin_.url("/a")}, 1000)));
    EXPECT_EQ(origin_.requests("/a").back().range, "bytes=400-");
    EXPECT_EQ(read_all(partial_), file.all());
}

TEST_F(Transfer, CancelWhileTheHeadIsAwaited) {
    // A listener that never accepts: the connection opens, no answer ever comes.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one when the socket is bound.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    // getsockname overwrites the address with the port that was chosen; the URL below can only be
    // built after that.
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const auto url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a";

    std::stop_source cancel;
    auto running = std::async(std::launch::async,
                              [&] { return fetch(artefact({url}, 1000), cancel.get_token()); });
    // The connection waits in the listener's backlog, unaccepted: the head is being awaited.
    pollfd pending{.fd = silent, .events = POLLIN, .revents = 0};
    // A listening socket becomes readable once a connection is pending, so this returns 1 when the
    // fetch has connected, or 0 when the time limit, converted to milliseconds, runs out.
    const int connected =
        ::poll(&pending, 1, static_cast<int>(velmarin::testing::kEventLimit / 1ms));
    // Requested before the assertions for the same reason as in the test above: leaving early
    // would block on a fetch that gets no answer.
    cancel.request_stop();
    ASSERT_EQ(connected, 1) << "the fetch never connected";
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(running.get().error(), TransferError::cancelled());
    EXPECT_FALSE(std::filesystem::exists(partial_)) << "no file before a head was taken";
    ::close(silent);
}

TEST_F(Transfer, AResumeFromThreeMebibytesReportsAtFour) {
    // With 3 of 6 MiB on disk, the first report is expected at 3 MiB and the second after roughly
    // one more, at or past 4 MiB but below 5.
    const GeneratedFile file(6 * kMiB, 11);
    origin_.serve("/a", {.generated = file});
    write_file(partial_, file.bytes(0, 3 * kMiB));
    ASSERT_TRUE(fetch(artefact({origin_.url("/a")}, file.size())));
    const auto seen = reports();
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen[0], (Report{3 * kMiB, 6 * kMiB}));
    // A range and not an exact value, since body data arrives in chunks that need not end on a
    // whole mebibyte.
    EXPECT_GE(seen[1].done, 4 * kMiB);
    EXPECT_LT(seen[1].done, 5 * kMiB) << "the second report comes after about 1 MiB of body";
    EXPECT_EQ(read_all(partial_), file.all());
}

TEST_F(Transfer, ADirectorySourceCopiesTheFileWithTwoReports) {
    const auto bundle = dir_ / "bundle";
    std::filesystem::create_directories(bundle);
    write_file(bundle / "model.bin", "the model");
    // The old content is 27 bytes and the new one 9, so a copy that overwrote without truncating
    // would leave a visible tail.
    write_file(partial_, "stale bytes that are longer");
    const auto source = infra::Source::directory(bundle);
    std::vector<Report> seen;
    const auto report = [&](std::uint64_t done, std::uint64_t total) {
        seen.push_back({done, total});
    };
    // The artefact has no URLs: a directory source finds the file by its file_name inside the
    // bundle. The reports are one at 0 and one at the full 9 bytes.
    ASSERT_TRUE(source.fetch(artefact({}, 9), partial_, report, {}));
    EXPECT_EQ(read_all(partial_), "the model");
    EXPECT_EQ(seen, (std::vector<Report>{{0, 9}, {9, 9}}));

    // The bundle holds no other.bin, and the error is expected to name both the file and the
    // directory searched.
    auto missing =
        infra::Artefact{.label = "other", .file_name = "other.bin", .urls = {}, .size_bytes = 1};
    const auto result = source.fetch(missing, dir_ / "other.part", report, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()),
              "the download failed: other.bin is not in the bundle at " + bundle.string());
}

TEST(Sha256File, HashesEmptyAndRefusesMissing) {
    const auto path =
        std::filesystem::temp_directory_path() / ("velmarin-sha-" + std::to_string(::getpid()));
    // An empty file is valid input and has a digest of its own; it must not be treated like a
    // missing one.
    write_file(path, "");
    EXPECT_EQ(infra::sha256_file(path),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    write_file(path, "abc");
    EXPECT_EQ(infra::sha256_file(path),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same path is used once more after deletion: hashing it gives an Io error, whereas
    // file_len_or_zero reports 0 instead of failing.
    std::filesystem::remove(path);
    const auto missing = infra::sha256_file(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, TransferError::Kind::Io);
    EXPECT_EQ(infra::file_len_or_zero(path), 0U);
}

}  // namespace
