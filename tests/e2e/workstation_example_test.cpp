/*
 * Runs the Python example as its own process against a real server process, and judges it by exit
 * status and printed text. The fixture puts a speech model and an admin password in place, starts
 * the server and learns the admin address. The test then gets the enrolment code over the admin
 * API, generates the Python protobuf modules and a sound file, and runs the example with altered
 * codes, the right code, and again after a revocation. The runs share one identity file,
 * workstation.json, so their order matters: while it is absent the example enrols, and once
 * written it is used to sign in.
 */
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "admin_support.hpp"
#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "practice_support.hpp"
#include "server_process.hpp"
#include "tiny_model.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using ::testing::HasSubstr;

// Holds spaces, so the curl command line must quote it; a single quote in it would end that
// quoting early.
constexpr const char* kPassword = "a long enough admin password";
constexpr const char* kModel = "tiny-test";
// The same on every run, so an enrolment without the identity file still comes from the
// workstation that was revoked.
constexpr const char* kHwid = "example-hw";

// The README's steps for a workstation, done by examples/enrol_and_transcribe.py against a
// practice server as `make run` starts one: its admin address on loopback, TLS with the
// deployment's own authority, a speech model in its model directory.
class WorkstationExample : public PracticeServerFixture {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "models");
        testing::write_tiny_whisper_model(
            dir_.path() / "models" / (std::string("ggml-") + kModel + ".bin"), {});
        {
            // The block ends the password store's life before the server process starts on the
            // same data directory.
            infra::AdminPasswordStore password(open_store(), std::make_shared<app::SystemClock>());
            ASSERT_TRUE(password.set(kPassword));
        }
        // Port 0 lets the system pick a free port for each address, which is why the admin port
        // has to be read back below.
        start_exactly({"--data-dir", data_dir().string(), "--bind", "127.0.0.1:0", "--admin",
                       "127.0.0.1:0", "--model-dir", (dir_.path() / "models").string(),
                       "--native-dir", native_dir().string(), "--no-update-check"});
        // A fatal assertion returns only from the function it stands in, so a failed start has to
        // be checked for here.
        if (HasFatalFailure()) {
            return;
        }
        auto admin = admin_port_in(dir_.path() / "stderr.txt");
        ASSERT_TRUE(admin) << stderr_text();
        admin_ = "127.0.0.1:" + std::to_string(*admin);
    }
    void TearDown() override {
        // gtest calls TearDown even after SetUp failed, when there may be no server to stop.
        if (server_) {
            stop();
        }
    }

    // curl as the README calls it: a read with the password alone, a change with the Origin of
    // the admin address too. Answers the body, or the failure with its status.
    CommandRun curl(const std::string& method, const std::string& path) const {
        const std::string origin = method == "GET" ? "" : " -H 'Origin: http://" + admin_ + "'";
        // --fail-with-body turns an HTTP status of 400 or more into a non-zero exit while still
        // printing the body, so checking for status 0 covers refusals too. Callers parse the
        // output as JSON, so it must be the body alone.
        return run_command("curl -s -S --fail-with-body --max-time 60 -X " + method +
                               " -u 'admin:" + kPassword + "'" + origin + " 'http://" + admin_ +
                               path + "'",
                           /*with_errors=*/false);
    }

    // Needs the modules generated under "py" and the sound file to exist already; only the code
    // differs between calls.
    CommandRun example(const std::string& code) const {
        return run_command("PYTHONPATH=" + (dir_.path() / "py").string() + " /usr/bin/python3 " +
                           VELMARIN_SOURCE_DIR "/examples/enrol_and_transcribe.py --server " +
                           "127.0.0.1:" + std::to_string(port_) + " --code '" + code +
                           "' --model " + kModel + " --hwid " + kHwid + " --identity " +
                           (dir_.path() / "workstation.json").string() + " " +
                           (dir_.path() / "dictation.wav").string());
    }

    std::string admin_;
};

TEST_F(WorkstationExample, EnrolsOverTlsTranscribesAndIsRefusedOnceRevoked) {
    const auto overview = curl("GET", "/admin/api/overview");
    ASSERT_EQ(overview.status, 0) << overview.output;
    const auto code = nlohmann::json::parse(overview.output)["enrolment_code"].get<std::string>();
    ASSERT_EQ(code, deployment()->enrolment_code());

    // protoc does not create its output directory, hence the mkdir first.
    const auto made = run_command("mkdir -p " + (dir_.path() / "py").string() +
                                  " && protoc -I " VELMARIN_SOURCE_DIR "/proto --python_out=" +
                                  (dir_.path() / "py").string() +
                                  " " VELMARIN_SOURCE_DIR "/proto/velmarin/v1/*.proto");
    ASSERT_EQ(made.status, 0) << made.output;
    // Three seconds of mono 16-bit sound: 48000 samples at 16000 a second. It is a plain tone of
    // about 283 Hz, so no particular transcript can be expected.
    const auto wav = python("wav.py",
                            "import wave, math\n"
                            "w = wave.open('" +
                                (dir_.path() / "dictation.wav").string() +
                                "', 'wb')\n"
                                "w.setnchannels(1); w.setsampwidth(2); "
                                "w.setframerate(16000)\n"
                                "w.writeframes(b''.join(int(8000 * math.sin(i / 9))"
                                ".to_bytes(2, 'little', signed=True)"
                                " for i in range(48000)))\n"
                                "w.close()\n");
    ASSERT_EQ(wav.status, 0) << wav.output;

    // A code whose pin is not this deployment's authority fails before anything is sent; one
    // with the right pin and another secret is refused by the server.
    const auto with_character = [&](std::size_t at) {
        // The result always differs from the code in one place: 'K' becomes 'A', and 'A' becomes
        // 'B'.
        std::string changed = code;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        return changed;
    };
    const auto wrong_pin = example(with_character(30));
    EXPECT_NE(wrong_pin.status, 0);
    EXPECT_THAT(wrong_pin.output, HasSubstr("the server presented no authority matching the "
                                            "enrolment code"));
    const auto wrong_secret = example(with_character(12));
    EXPECT_NE(wrong_secret.status, 0);
    EXPECT_THAT(wrong_secret.output,
                HasSubstr("UNAUTHENTICATED: that is not this server's enrolment code"));
    // A file left by a refused run would make the next one sign in instead of enrolling.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "workstation.json"));

    const auto first = example(code);
    ASSERT_EQ(first.status, 0) << first.output << stderr_text();
    const auto identity = nlohmann::json::parse(read_file(dir_.path() / "workstation.json"));
    const auto device_id = identity["device_id"].get<std::string>();
    // The whole output must match, line by line and in this order; the text may be empty.
    EXPECT_TRUE(std::regex_match(
        first.output,
        std::regex("deployment " + deployment()->id() + "\ndevice " + device_id +
                   "\ntoken for 900 s\nmodels " + kModel + "\naccepted \\S+\ntext [^\n]*\n")))
        << first.output;

    // A token taken before the revocation keeps working; the next sign-in is refused.
    auto channel = tls_channel(deployment()->ca_certificate());
    // Outlives the block because its token is used after the revocation.
    v1::AuthenticateResponse signed_in;
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        v1::AuthenticateRequest request;
        request.set_device_id(device_id);
        request.set_device_secret(identity["device_secret"].get<std::string>());
        ASSERT_TRUE(
            v1::Session::NewStub(channel)->Authenticate(&context, request, &signed_in).ok());
    }
    const auto revoked = curl("POST", "/admin/api/devices/" + device_id + "/revoke");
    ASSERT_EQ(revoked.status, 0) << revoked.output;
    {
        // A ClientContext serves a single call, so this one cannot reuse the context from the
        // sign-in.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        context.AddMetadata("authorization", "Bearer " + signed_in.access_token());
        v1::ListModelsResponse models;
        const auto status = v1::Catalog::NewStub(channel)->ListModels(&context, {}, &models);
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
    const auto again = example(code);
    EXPECT_NE(again.status, 0);
    EXPECT_THAT(again.output, HasSubstr("UNAUTHENTICATED: the workstation was not recognised"));

    // Without the file the example enrols afresh. The code is still right, so the refusal is for
    // the workstation itself and not for the code.
    std::filesystem::remove(dir_.path() / "workstation.json");
    const auto enrol_again = example(code);
    EXPECT_NE(enrol_again.status, 0);
    EXPECT_THAT(enrol_again.output,
                HasSubstr("PERMISSION_DENIED: this workstation has been revoked"));
}

}  // namespace
}  // namespace velmarin::e2e
