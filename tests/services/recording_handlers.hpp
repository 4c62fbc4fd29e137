/*
 * Implements the service interfaces with handlers that do no work: each returns reached() with its
 * own method name and the Call it was given. A test that serves one of these classes and sends a
 * request reads from the ABORTED status which handler the request arrived at and which subject
 * came with it. Requests, responses and streams are left unnamed and untouched, so the content of
 * a message cannot change the answer. The classes add no fields, so calls leave nothing behind
 * that a later call could see.
 */
#pragma once

#include <string>

#include "services/catalog.hpp"
#include "services/formatting.hpp"
#include "services/formatting_compat.hpp"
#include "services/handoff.hpp"
#include "services/pairing.hpp"
#include "services/peering.hpp"
#include "services/relay.hpp"
#include "services/session.hpp"
#include "services/transcription.hpp"

namespace velmarin::services::testing_support {

// What a recording handler answers: which operation the call reached and who
// the bearer check said made it.
grpc::Status reached(const char* operation, const Call& call);

// Covers two stream shapes: transcribe has messages in both directions, transcribe_stored takes
// one request and streams the events.
class RecordingTranscription final : public Transcription {
  public:
    // Returns without reading the first message. A client that waits for an event sees the stream
    // end and finds the text in the final status.
    grpc::Status transcribe(
        Call& call,
        grpc::ServerReaderWriterInterface<v1::TranscribeEvent, v1::TranscribeRequest>&) override {
        return reached("transcribe", call);
    }
    grpc::Status transcribe_stored(Call& call, const v1::TranscribeStoredRequest&,
                                   grpc::ServerWriterInterface<v1::TranscribeEvent>&) override {
        return reached("transcribe_stored", call);
    }
};

// A streaming and a unary handler answer in the same way, so a test can compare the final status
// without caring for the shape of the call.
class RecordingFormatting final : public Formatting {
  public:
    grpc::Status prepare_model(Call& call, const v1::PrepareModelRequest&,
                               grpc::ServerWriterInterface<v1::PrepareModelEvent>&) override {
        return reached("prepare_model", call);
    }
    // The response is left empty. With a status other than OK, a unary client is to go by the
    // status and not by the response.
    grpc::Status label_segments(Call& call, const v1::LabelSegmentsRequest&,
                                v1::LabelSegmentsResponse&) override {
        return reached("label_segments", call);
    }
};

// The interface is separate from Formatting, so it needs its own class. The recorded name follows
// the C++ method, complete_compat, and not the CompleteRequest message it takes.
class RecordingFormattingCompat final : public FormattingCompat {
  public:
    grpc::Status complete_compat(Call& call, const v1::CompleteRequest&,
                                 v1::CompleteResponse&) override {
        return reached("complete_compat", call);
    }
};

// ensure_model is the one streaming handler here; the others are unary. None looks at the model
// that a request names, so a test may send an empty request.
class RecordingCatalog final : public Catalog {
  public:
    grpc::Status get_server_info(Call& call, const v1::GetServerInfoRequest&,
                                 v1::ServerInfo&) override {
        return reached("get_server_info", call);
    }
    grpc::Status list_models(Call& call, const v1::ListModelsRequest&,
                             v1::ListModelsResponse&) override {
        return reached("list_models", call);
    }
    grpc::Status ensure_model(Call& call, const v1::EnsureModelRequest&,
                              grpc::ServerWriterInterface<v1::ModelProgress>&) override {
        return reached("ensure_model", call);
    }
    grpc::Status verify_model(Call& call, const v1::VerifyModelRequest&,
                              v1::VerifyModelResponse&) override {
        return reached("verify_model", call);
    }
    // Deletes nothing, so a test can call it as any subject and only learn how the call was
    // routed.
    grpc::Status delete_model(Call& call, const v1::DeleteModelRequest&,
                              v1::DeleteModelResponse&) override {
        return reached("delete_model", call);
    }
};

// These handlers issue and revoke nothing. Calling enroll, authenticate or revoke therefore does
// not change the subject that a later call is recorded with.
class RecordingSession final : public Session {
  public:
    grpc::Status introduce(Call& call, const v1::IntroduceRequest&,
                           v1::IntroduceResponse&) override {
        return reached("introduce", call);
    }
    grpc::Status get_client_release(Call& call, const v1::GetClientReleaseRequest&,
                                    v1::GetClientReleaseResponse&) override {
        return reached("get_client_release", call);
    }
    // Writes no chunk, so the client's first Read fails and Finish returns the recorded text.
    grpc::Status download_client(Call& call, const v1::DownloadClientRequest&,
                                 grpc::ServerWriterInterface<v1::ClientChunk>&) override {
        return reached("download_client", call);
    }
    // If the call carries no subject the text is "enroll as nobody", which shows that the handler
    // was reached without an identity.
    grpc::Status enroll(Call& call, const v1::EnrollRequest&, v1::EnrollResponse&) override {
        return reached("enroll", call);
    }
    grpc::Status authenticate(Call& call, const v1::AuthenticateRequest&,
                              v1::AuthenticateResponse&) override {
        return reached("authenticate", call);
    }
    grpc::Status revoke(Call& call, const v1::RevokeRequest&, v1::RevokeResponse&) override {
        return reached("revoke", call);
    }
    grpc::Status list_devices(Call& call, const v1::ListDevicesRequest&,
                              v1::ListDevicesResponse&) override {
        return reached("list_devices", call);
    }
    // Only reports the call and stops nothing, so the same server can go on answering other calls
    // in a test.
    grpc::Status shutdown(Call& call, const v1::ShutdownRequest&, v1::ShutdownResponse&) override {
        return reached("shutdown", call);
    }
};

// Pairing has one method, with messages in both directions. It ends at once, before any pairing
// step is read or written.
class RecordingPairing final : public Pairing {
  public:
    grpc::Status pair(Call& call,
                      grpc::ServerReaderWriterInterface<v1::PairEvent, v1::PairRequest>&) override {
        return reached("pair", call);
    }
};

// The names deliver, request_recall, unpair and ping are also recorded by RecordingRelay, and the
// text does not name the service. A test that serves both must know from the path it called which
// of them it meant to reach.
class RecordingHandoff final : public Handoff {
  public:
    grpc::Status deliver(Call& call, const v1::DeliverRequest&, v1::DeliverResponse&) override {
        return reached("deliver", call);
    }
    // Ends the stream with the status and no audio, so a client must not take the missing chunks
    // for an empty take.
    grpc::Status fetch_audio(Call& call, const v1::FetchAudioRequest&,
                             grpc::ServerWriterInterface<v1::AudioChunkOut>&) override {
        return reached("fetch_audio", call);
    }
    grpc::Status request_recall(Call& call, const v1::RequestRecallRequest&,
                                v1::RequestRecallResponse&) override {
        return reached("request_recall", call);
    }
    grpc::Status unpair(Call& call, const v1::UnpairRequest&, v1::UnpairResponse&) override {
        return reached("unpair", call);
    }
    grpc::Status ping(Call& call, const v1::PingRequest&, v1::PingResponse&) override {
        return reached("ping", call);
    }
};

// No handler here checks for the owner. Whichever subject arrives is recorded, so a refusal seen
// by a test has to come from something that runs before the handler.
class RecordingPeering final : public Peering {
  public:
    grpc::Status enable(Call& call, const v1::EnableRequest&, v1::EnableResponse&) override {
        return reached("enable", call);
    }
    grpc::Status disable(Call& call, const v1::DisableRequest&, v1::DisableResponse&) override {
        return reached("disable", call);
    }
    grpc::Status open_window(Call& call, const v1::OpenWindowRequest&,
                             grpc::ServerWriterInterface<v1::WindowEvent>&) override {
        return reached("open_window", call);
    }
    grpc::Status set_peers(Call& call, const v1::SetPeersRequest&, v1::SetPeersResponse&) override {
        return reached("set_peers", call);
    }
    // Returns at once instead of holding the stream open for events, so a test needs no stop or
    // cancel to end the call.
    grpc::Status inbound(Call& call, const v1::InboundRequest&,
                         grpc::ServerWriterInterface<v1::InboundEvent>&) override {
        return reached("inbound", call);
    }
    grpc::Status complete_delivery(Call& call, const v1::CompleteDeliveryRequest&,
                                   v1::CompleteDeliveryResponse&) override {
        return reached("complete_delivery", call);
    }
    grpc::Status complete_recall(Call& call, const v1::CompleteRecallRequest&,
                                 v1::CompleteRecallResponse&) override {
        return reached("complete_recall", call);
    }
    // The client's messages are never read. Its writes can start to fail once the status is sent,
    // so a test should go by Finish and not by the result of Write.
    grpc::Status push_audio(Call& call, grpc::ServerReaderInterface<v1::AudioReply>&,
                            v1::PushAudioResponse&) override {
        return reached("push_audio", call);
    }
    grpc::Status browse(Call& call, const v1::BrowseRequest&,
                        grpc::ServerWriterInterface<v1::Discovered>&) override {
        return reached("browse", call);
    }
};

// Shares complete_delivery and complete_recall with RecordingPeering, so those two texts do not
// tell the services apart either.
class RecordingRelay final : public Relay {
  public:
    grpc::Status attach(Call& call, const v1::AttachRequest&,
                        grpc::ServerWriterInterface<v1::InboundEvent>&) override {
        return reached("attach", call);
    }
    grpc::Status complete_delivery(Call& call, const v1::CompleteDeliveryRequest&,
                                   v1::CompleteDeliveryResponse&) override {
        return reached("complete_delivery", call);
    }
    grpc::Status complete_recall(Call& call, const v1::CompleteRecallRequest&,
                                 v1::CompleteRecallResponse&) override {
        return reached("complete_recall", call);
    }
    // The request types are the relay's own, while the responses are those used by Handoff. The
    // signatures must follow that mix exactly, or override does not compile.
    grpc::Status deliver(Call& call, const v1::RelayDeliverRequest&,
                         v1::DeliverResponse&) override {
        return reached("deliver", call);
    }
    grpc::Status request_recall(Call& call, const v1::RelayRecallRequest&,
                                v1::RequestRecallResponse&) override {
        return reached("request_recall", call);
    }
    grpc::Status unpair(Call& call, const v1::RelayUnpairRequest&, v1::UnpairResponse&) override {
        return reached("unpair", call);
    }
    grpc::Status ping(Call& call, const v1::RelayPingRequest&, v1::PingResponse&) override {
        return reached("ping", call);
    }
    // Client-streaming, while get_audio below is server-streaming. Both end at once with no chunk
    // read or written.
    grpc::Status put_audio(Call& call, grpc::ServerReaderInterface<v1::PutAudioRequest>&,
                           v1::PutAudioResponse&) override {
        return reached("put_audio", call);
    }
    grpc::Status get_audio(Call& call, const v1::GetAudioRequest&,
                           grpc::ServerWriterInterface<v1::SealedChunk>&) override {
        return reached("get_audio", call);
    }
    grpc::Status audio_held(Call& call, const v1::AudioHeldRequest&,
                            grpc::ServerWriterInterface<v1::HeldTake>&) override {
        return reached("audio_held", call);
    }
    grpc::Status directory(Call& call, const v1::DirectoryRequest&,
                           grpc::ServerWriterInterface<v1::DirectoryEvent>&) override {
        return reached("directory", call);
    }
    // Like join, this has messages in both directions and ends before reading one, so a test can
    // check either side alone without a partner on the other.
    grpc::Status offer(
        Call& call, grpc::ServerReaderWriterInterface<v1::OfferEvent, v1::OfferRequest>&) override {
        return reached("offer", call);
    }
    grpc::Status join(Call& call,
                      grpc::ServerReaderWriterInterface<v1::PairEvent, v1::JoinRequest>&) override {
        return reached("join", call);
    }
};

}  // namespace velmarin::services::testing_support
