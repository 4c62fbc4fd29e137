/*
 * Serves dictation: gathers a stream's audio in memory and, after Finish, has it decoded as one
 * job and writes the result. Begin has to come first, then chunks, then Finish; without Finish
 * there is no result. While audio arrives, its memory is held under a bound shared through
 * AudioMemory and charged to the workstation or, once its token has lapsed, to its address. A call
 * whose audio has to give way ends with that bound's refusal.
 */
#include "services/transcription_service.hpp"

#include <optional>

#include "domain/log.hpp"
#include "services/call_stop.hpp"
#include "services/connection_peers.hpp"
#include "services/end_call.hpp"
#include "services/envelope.hpp"
#include "services/sample_buffer.hpp"
#include "services/token_standing.hpp"
#include "services/transcription_audio.hpp"
#include "services/transcription_result.hpp"
#include "services/transcription_status.hpp"

namespace velmarin::services {

namespace {

using Stream = grpc::ServerReaderWriterInterface<v1::TranscribeEvent, v1::TranscribeRequest>;

// "[BeamSearch, Timestamps]": the options an engine decoded without.
std::string option_list(const std::vector<app::UnsupportedOption>& options) {
    std::string text = "[";
    for (const auto option : options) {
        // A length above 1 means a name already follows the bracket, so the first gets no comma;
        // an empty list gives "[]".
        text.append(text.size() > 1 ? ", " : "").append(app::to_string(option));
    }
    return text + "]";
}

grpc::Status client_gone() {
    return {grpc::StatusCode::CANCELLED, "the client stopped listening"};
}

// Sends one event with its envelope; false when the client is no longer there to read it.
bool send_event(Stream& stream, const v1::Begin& begin, v1::TranscribeEvent event) {
    *event.mutable_context() = response_context(begin.has_context() ? &begin.context() : nullptr,
                                                std::chrono::system_clock::now());
    return stream.Write(event);
}

// Whose audio a dictation holds now: its workstation's while a token of the workstation stands on
// the call's connection, its address's after. Asked at every chunk: a dictation held past a stolen
// token's end weighs on the thief's address.
std::string audio_party(const Call& call, const domain::Subject& subject,
                        const ConnectionPeers::Resolved& where) {
    // Only a device is judged by its token's time; other callers are charged under their own name
    // throughout. A token ending at this very moment no longer counts.
    if (subject.kind() != domain::Subject::Kind::Device ||
        token_stands_until(call.token_ends, subject.to_text(), where.connection) >
            ConnectionPeers::Clock::now()) {
        return subject.to_text();
    }
    // When no address can be read from the peer text, the whole text is used, so such callers do
    // not all share one empty address.
    const auto address = remote_address(where.peer);
    return "address:" + (address.empty() ? where.peer : address);
}

// The same question for the scheduler, asked whenever it weighs the job while it waits: among a
// workstation's jobs, those of its newest token go first.
app::TokenStanding token_standing(const Call& call, const domain::Subject& subject,
                                  const ConnectionPeers::Resolved& where) {
    if (subject.kind() != domain::Subject::Kind::Device) {
        return {};
    }
    // Captured by value, so the function does not depend on the call's objects when the scheduler
    // runs it. The standing is looked up afresh each time, so a token renewed while the job waits
    // counts.
    return
        [token_ends = call.token_ends, subject = subject.to_text(), connection = where.connection] {
            return token_stands_until(token_ends, subject, connection);
        };
}

}  // namespace

// The limit is worked out once in samples, for comparing with each chunk's total; the seconds are
// kept for the refusal's text.
TranscriptionService::TranscriptionService(std::shared_ptr<const app::TranscribeUseCase> transcribe,
                                           std::chrono::seconds max_audio,
                                           std::shared_ptr<AudioMemory> audio)
    : transcribe_(std::move(transcribe)),
      max_audio_(max_audio),
      sample_limit_(sample_limit(max_audio)),
      audio_(std::move(audio)) {}

grpc::Status TranscriptionService::transcribe(Call& call, Stream& stream) {
    auto subject = require_caller(call);
    if (!subject) {
        return subject.error();
    }
    if (subject->kind() == domain::Subject::Kind::Peer) {
        return {grpc::StatusCode::PERMISSION_DENIED,
                "a paired workstation may exchange documents with this one but may not transcribe "
                "on it"};
    }

    // Declared before `held`, whose callback refers to it: locals are destroyed in reverse order,
    // so the callback's holder goes first.
    CallStop stop(call.context);
    const auto where = ConnectionPeers::resolve_connection(call.context.peer());
    std::optional<v1::Begin> begin;
    std::optional<app::DictationsUnderWay::Entry> under_way;
    v1::AudioFormat format;
    // Given back when the call ends, once its samples are gone. Should it give way to another
    // workstation's audio, a call still reading its audio is ended at once with the bound's
    // refusal (nothing else ends its read), and one waiting for a lane or decoding is stopped and
    // told the same.
    std::optional<AudioMemory::Dictation> held;
    // Its place after `held` matters: it is destroyed first, so the memory is not reported free
    // while the samples still take it up.
    SampleBuffer samples;
    bool finished = false;

    v1::TranscribeRequest request;
    // Finish ends the loop before another read, so whatever a client sends after it is not looked
    // at.
    while (!finished && stream.Read(&request)) {
        switch (request.kind_case()) {
            // A request with no kind set, or with one this schema does not know, is passed over
            // without ending the call.
            case v1::TranscribeRequest::KIND_NOT_SET:
                break;
            case v1::TranscribeRequest::kBegin: {
                if (begin) {
                    return {grpc::StatusCode::INVALID_ARGUMENT, "Begin sent twice"};
                }
                if (request.begin().segmentation() == v1::SEGMENTATION_SERVER) {
                    return {grpc::StatusCode::UNIMPLEMENTED,
                            "server-side segmentation arrives in a later phase; send windows the "
                            "client has "
                            "already cut"};
                }
                begin = std::move(*request.mutable_begin());
                under_way.emplace(transcribe_->dictation_begins(subject->to_text()));
                // The flag says whether all the audio is in. If so, this only asks the work to
                // stop, and the refusal is picked further down by asking gave_way().
                held.emplace(audio_->begin(subject->to_text(), [this, &call, &stop](bool audio_in) {
                    if (audio_in) {
                        stop.request_stop();
                    } else {
                        end_call(call.context, audio_->refusal());
                    }
                }));
                format = announced_format(*begin);
                v1::TranscribeEvent accepted;
                // The session id is the request id from the client's own context, empty without a
                // context; none is made up here.
                accepted.mutable_accepted()->set_session_id(
                    begin->has_context() ? begin->context().request_id() : std::string());
                if (!send_event(stream, *begin, std::move(accepted))) {
                    return client_gone();
                }
                break;
            }
            case v1::TranscribeRequest::kChunk: {
                if (!begin) {
                    return {grpc::StatusCode::INVALID_ARGUMENT, "audio arrived before Begin"};
                }
                // Checked when audio comes, not at Begin, so a client with an unsupported format
                // still gets its Accepted event first.
                if (auto refusal = unsupported_format(format)) {
                    return {grpc::StatusCode::INVALID_ARGUMENT, *refusal};
                }
                const auto& data = request.chunk().data();
                // Counted before anything is copied, so a refused chunk never enters the buffer.
                // At 60 seconds the limit is 960,000 samples: exactly that many pass, one more is
                // refused.
                const auto total = samples.size() + chunk_samples(format.encoding(), data.size());
                if (total > sample_limit_) {
                    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "audio exceeds the " + std::to_string(max_audio_.count()) +
                                " seconds this server accepts"};
                }
                // Takes the new total, not the chunk's own size.
                if (auto room = held->hold(total, audio_party(call, *subject, where)); !room) {
                    return room.error();
                }
                samples.append(format.encoding(), data);
                break;
            }
            case v1::TranscribeRequest::kCut:
                return {grpc::StatusCode::UNIMPLEMENTED,
                        "mid-stream cuts arrive with streaming live dictation; open one stream per "
                        "window instead"};
            case v1::TranscribeRequest::kFinish:
                finished = true;
                // Finish may come without a Begin, and then neither entry exists; the call ends
                // with OK below.
                if (under_way) {
                    under_way->arrived();
                }
                if (held) {
                    held->finished();
                }
                break;
        }
    }

    if (!begin) {
        return grpc::Status::OK;
    }
    // Asked before `finished`: a call ended by the memory bound also leaves the loop without
    // Finish, and would otherwise be taken for a client that wants no result.
    if (held->gave_way()) {
        return audio_->refusal();
    }
    if (!finished) {
        // The client closed its side without Finish: it no longer wants a result.
        stop.request_stop();
        return grpc::Status::OK;
    }
    if (samples.empty()) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "Finish arrived with no audio"};
    }

    app::TranscribeCommand command;
    command.model = domain::ModelId(begin->model_id());
    command.samples = samples.take();
    command.options = options_from_proto(*begin);
    command.cancel = stop.token();
    command.priority = job_priority(begin->has_context() ? &begin->context() : nullptr);
    // The job goes under the caller's own name even when its audio was charged to an address; how
    // long the token stands is passed along separately.
    command.party = subject->to_text();
    command.token_until = token_standing(call, *subject, where);
    auto outcome = transcribe_->transcribe(std::move(command));
    if (!outcome) {
        // A job stopped because its audio gave way comes back as an error like any other, so the
        // bound is asked first to tell the client the real reason.
        return held->gave_way() ? audio_->refusal() : transcribe_error_status(outcome.error());
    }
    // Options the engine left out do not fail the call; they are logged and the transcript is sent
    // as it is.
    if (!outcome->ignored.empty()) {
        domain::log::info(
            "velmarin_grpc::transcription", "engine could not honour every option",
            {{"model", begin->model_id()}, {"ignored", option_list(outcome->ignored)}});
    }
    v1::TranscribeEvent result;
    *result.mutable_result() = transcription_result(outcome->transcript);
    if (!send_event(stream, *begin, std::move(result))) {
        return client_gone();
    }
    return grpc::Status::OK;
}

// Neither the caller nor the request is looked at, as the answer is the same for all.
grpc::Status TranscriptionService::transcribe_stored(
    Call&, const v1::TranscribeStoredRequest&, grpc::ServerWriterInterface<v1::TranscribeEvent>&) {
    return {grpc::StatusCode::UNIMPLEMENTED, "stored audio arrives with the release 2 data plane"};
}

}  // namespace velmarin::services
