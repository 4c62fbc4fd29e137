// Dictation audio held in memory, within one bound for the server: two workstations' long
// dictations that never finish hold all of it, and a third workstation's dictation is still
// served, while the heaviest workstation's newest dictation is the one refused; the bound follows
// a control group's memory limit below the machine's memory.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flooded_server.hpp"
#include "practice_support.hpp"
#include "testing/support/wait.hpp"
#include "tiny_model.hpp"
#include "velmarin/v1/transcription.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using Stream = grpc::ClientReaderWriter<v1::TranscribeRequest, v1::TranscribeEvent>;

constexpr const char* kModel = FloodedServer::kTinyModel;
// The bound the test sets: 8 MiB of float samples, 2,097,152 samples (about 131 s).
constexpr int kBoundMib = 8;
// Half the bound each: two such dictations fill it exactly.
constexpr std::size_t kHalfSamples = std::size_t{kBoundMib} << 20 >> 3;

// 16-bit little-endian PCM of `samples` samples of the generated test audio.
std::string pcm16(std::size_t samples) {
    const auto audio = velmarin::testing::generate_audio(double(samples) / 16'000.0);
    std::string bytes;
    bytes.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const float sample = i < audio.size() ? audio[i] : 0.0F;
        const auto value = static_cast<std::int16_t>(std::clamp(sample, -1.0F, 1.0F) * 32767.0F);
        bytes.push_back(static_cast<char>(value & 0xff));
        bytes.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    return bytes;
}

v1::TranscribeRequest begin_of(const std::string& id) {
    v1::TranscribeRequest request;
    auto* begin = request.mutable_begin();
    begin->mutable_context()->set_request_id(id);
    begin->mutable_context()->set_priority(v1::PRIORITY_TAKE);
    begin->set_model_id(kModel);
    begin->mutable_options()->set_language("en");
    return request;
}

// One dictation of a workstation on a connection of its own: Begin sent, its Accepted read.
class Dictation {
  public:
    Dictation(std::shared_ptr<grpc::Channel> channel, const std::string& token,
              const std::string& id)
        : channel_(std::move(channel)) {
        context_.AddMetadata("authorization", "Bearer " + token);
        context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        stream_ = v1::Transcription::NewStub(channel_)->Transcribe(&context_);
        stream_->Write(begin_of(id));
        v1::TranscribeEvent accepted;
        accepted_ = stream_->Read(&accepted) && accepted.has_accepted();
    }

    bool accepted() const { return accepted_; }

    // Sends the PCM in chunks of 64 KiB; false once the stream no longer takes them.
    bool send(const std::string& pcm) {
        for (std::size_t at = 0; at < pcm.size(); at += 65'536) {
            v1::TranscribeRequest chunk;
            chunk.mutable_chunk()->set_data(pcm.substr(at, 65'536));
            if (!stream_->Write(chunk)) {
                return false;
            }
        }
        return true;
    }

    // Finishes the dictation (or, without `finish`, leaves it unfinished) and reads the answer.
    grpc::Status end(bool finish, bool* transcribed = nullptr) {
        if (finish) {
            v1::TranscribeRequest request;
            request.mutable_finish();
            stream_->Write(request);
        }
        stream_->WritesDone();
        v1::TranscribeEvent event;
        bool result = false;
        while (stream_->Read(&event)) {
            result = result || event.has_result();
        }
        if (transcribed != nullptr) {
            *transcribed = result;
        }
        return stream_->Finish();
    }

  private:
    std::shared_ptr<grpc::Channel> channel_;
    grpc::ClientContext context_;
    std::unique_ptr<Stream> stream_;
    bool accepted_ = false;
};

// A practice server holding at most 8 MiB of dictation audio, with the tiny speech model and three
// enrolled workstations.
class AudioInMemory : public FloodedServer {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_with_tiny_model(
            "", {{"VELMARIN_TEST_AUDIO_MEMORY_MIB", std::to_string(kBoundMib)}}));
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, a_, "hw-a"));
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, b_, "hw-b"));
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, c_, "hw-c"));
    }

    SignedInWorkstation a_;
    SignedInWorkstation b_;
    SignedInWorkstation c_;
};

TEST_P(AudioInMemory, TwoWorkstationsHoldingTheBoundLeaveAThirdItsDictation) {
    const auto half = pcm16(kHalfSamples);
    Dictation a1(channel(), a_.token, "a1");
    Dictation b1(channel(), b_.token, "b1");
    ASSERT_TRUE(a1.accepted() && b1.accepted());
    ASSERT_TRUE(a1.send(half));
    ASSERT_TRUE(b1.send(half));

    // Once both halves are in, the server holds all it takes: a's next dictation, the newest of a
    // workstation holding the most, is refused at its first chunk. Until then it is taken, and
    // ended unfinished (a finished one would wait for a1 to arrive before its decode).
    grpc::Status refused;
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] {
            Dictation probe(channel(), a_.token, "a-probe");
            probe.send(pcm16(1'600));
            refused = probe.end(false);
            return !refused.ok();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)))
        << "a's further dictations were all transcribed: " << read_file(dir_.path() / "stderr.txt");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(),
              "this server holds as much dictation audio in memory as it takes (8 MiB), and this "
              "workstation's dictations hold the most of it; finish or end one before sending "
              "more");

    // c holds nothing: one of the two that hold the most gives way, and c's dictation is
    // transcribed.
    Dictation c1(channel(), c_.token, "c1");
    ASSERT_TRUE(c1.accepted());
    ASSERT_TRUE(c1.send(pcm16(16'000)));
    bool transcribed = false;
    const auto served = c1.end(true, &transcribed);
    EXPECT_TRUE(served.ok()) << served.error_code() << " " << served.error_message();
    EXPECT_TRUE(transcribed);

    // The one that gave way was ended, told which bound; the other is still the server's to hear
    // out.
    const auto a_end = a1.end(false);
    const auto b_end = b1.end(false);
    EXPECT_NE(a_end.ok(), b_end.ok()) << a_end.error_message() << " / " << b_end.error_message();
    for (const auto& status : {a_end, b_end}) {
        if (!status.ok()) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
                << status.error_message();
            EXPECT_EQ(status.error_message(), refused.error_message());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Practice, AudioInMemory, ::testing::Values(true));

// A server in a control group whose memory limit is below the machine's memory: its cgroups are
// files here, a service unit of a slice limited to 800 MiB.
class AudioBoundUnderAMemoryLimit : public FloodedServer {};

TEST_P(AudioBoundUnderAMemoryLimit, IsSizedFromTheControlGroupsLimit) {
    constexpr long long kLimit = 800LL << 20;
    if (static_cast<long long>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) <= kLimit) {
        GTEST_SKIP() << "this machine has no more memory than the limit the test sets";
    }
    const auto proc = dir_.path() / "proc";
    const auto v2 = dir_.path() / "cgroup";
    const auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    write(proc / "mountinfo", "30 1 0:26 / " + v2.string() + " rw - cgroup2 cgroup2 rw\n");
    write(proc / "cgroup", "0::/system.slice/velmarin.service\n");
    write(v2 / "system.slice" / "memory.max", std::to_string(kLimit) + "\n");
    write(v2 / "system.slice" / "velmarin.service" / "memory.max", "max\n");
    ASSERT_NO_FATAL_FAILURE(start("", {{"VELMARIN_TEST_CGROUP_PROC", proc.string()}}));

    // A quarter of 800 MiB is below the floor, which is at most half the limit.
    constexpr std::string_view kSized =
        "dictation audio held in memory is bounded mib=400 machine_mib=";
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] { return read_file(dir_.path() / "stderr.txt").find(kSized) != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << read_file(dir_.path() / "stderr.txt");
    EXPECT_NE(read_file(dir_.path() / "stderr.txt").find("cgroup_limit_mib=800"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Practice, AudioBoundUnderAMemoryLimit, ::testing::Values(true));

}  // namespace
}  // namespace velmarin::e2e
