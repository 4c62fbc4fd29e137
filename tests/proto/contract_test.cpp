// The wire contract as the desktop client and the paired workstations know it:
// every field number, type, oneof, enumeration value and method shape. A row
// that fails here is a change that breaks clients already in the field.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <string>
#include <vector>

#include "velmarin/v1/catalog.pb.h"
#include "velmarin/v1/common.pb.h"
#include "velmarin/v1/formatting.pb.h"
#include "velmarin/v1/formatting_compat.pb.h"
#include "velmarin/v1/handoff.pb.h"
#include "velmarin/v1/peering.pb.h"
#include "velmarin/v1/relay.pb.h"
#include "velmarin/v1/session.pb.h"
#include "velmarin/v1/transcription.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One row is one field of one message. The rows are looked up by message and number, so their
// order does not matter, but their count per message does: MessagesHoldNoFieldBeyondTheTable
// compares it with the schema. A field added to a listed message therefore needs its row here in
// the same change.
struct FieldRow {
    const char* message;
    // The tag that identifies the field in the binary encoding, and the key the lookup uses; name,
    // type and oneof are then compared with what stands at that number.
    int number;
    const char* name;
    const char* type;  // scalar type, or the message/enum name; "repeated " in front for lists
    const char* oneof;
};

// clang-format off
const std::vector<FieldRow> fields = {
    {"RequestContext", 1, "request_id", "string", ""},
    {"RequestContext", 2, "priority", "Priority", ""},
    {"RequestContext", 3, "deadline_ms", "uint32", ""},
    {"RequestContext", 10, "user_id", "string", ""},
    {"RequestContext", 11, "document_id", "string", ""},
    {"RequestContext", 12, "take_id", "string", ""},
    {"RequestContext", 13, "tenant_id", "string", ""},
    {"ResponseContext", 1, "request_id", "string", ""},
    {"ResponseContext", 2, "server_time", "string", ""},
    {"ResponseContext", 3, "pace_hint", "PaceHint", ""},
    {"ResponseContext", 4, "retry_after_ms", "uint32", ""},
    {"ResponseContext", 5, "queue_depth", "uint32", ""},
    {"TranscribeRequest", 1, "begin", "Begin", "kind"},
    {"TranscribeRequest", 2, "chunk", "AudioChunk", "kind"},
    {"TranscribeRequest", 3, "cut", "Cut", "kind"},
    {"TranscribeRequest", 4, "finish", "Finish", "kind"},
    {"Begin", 1, "context", "RequestContext", ""},
    {"Begin", 2, "model_id", "string", ""},
    {"Begin", 3, "format", "AudioFormat", ""},
    {"Begin", 4, "options", "DecodeOptions", ""},
    {"Begin", 5, "segmentation", "Segmentation", ""},
    {"Begin", 6, "emit_partials", "bool", ""},
    {"Begin", 7, "total_samples_hint", "uint64", ""},
    {"Begin", 8, "resume_session", "string", ""},
    {"AudioFormat", 1, "sample_rate", "uint32", ""},
    {"AudioFormat", 2, "channels", "uint32", ""},
    {"AudioFormat", 3, "encoding", "AudioFormat.Encoding", ""},
    {"AudioChunk", 1, "data", "bytes", ""},
    {"AudioChunk", 2, "first_sample", "uint64", ""},
    {"Cut", 1, "at_sample", "uint64", ""},
    {"TranscribeStoredRequest", 1, "context", "RequestContext", ""},
    {"TranscribeStoredRequest", 2, "model_id", "string", ""},
    {"TranscribeStoredRequest", 3, "options", "DecodeOptions", ""},
    {"TranscribeStoredRequest", 4, "take_id", "string", ""},
    {"DecodeOptions", 1, "language", "string", ""},
    {"DecodeOptions", 2, "no_timestamps", "bool", ""},
    {"DecodeOptions", 3, "entropy_threshold", "float", ""},
    {"DecodeOptions", 4, "beam_size", "uint32", ""},
    {"DecodeOptions", 5, "max_context", "uint32", ""},
    {"DecodeOptions", 6, "initial_prompt", "string", ""},
    {"DecodeOptions", 7, "threads", "uint32", ""},
    {"TranscribeEvent", 1, "context", "ResponseContext", ""},
    {"TranscribeEvent", 2, "accepted", "Accepted", "kind"},
    {"TranscribeEvent", 3, "progress", "Progress", "kind"},
    {"TranscribeEvent", 4, "partial", "TranscriptionResult", "kind"},
    {"TranscribeEvent", 5, "result", "TranscriptionResult", "kind"},
    {"TranscribeEvent", 6, "backpressure", "Backpressure", "kind"},
    {"Accepted", 1, "session_id", "string", ""},
    {"Accepted", 2, "queue_position", "uint32", ""},
    {"Accepted", 3, "eta_ms", "uint32", ""},
    {"Progress", 1, "percent", "uint32", ""},
    {"Backpressure", 1, "pace", "PaceHint", ""},
    {"Backpressure", 2, "retry_after_ms", "uint32", ""},
    {"TranscriptionResult", 1, "text", "string", ""},
    {"TranscriptionResult", 2, "segments", "repeated Segment", ""},
    {"TranscriptionResult", 10, "backend", "string", ""},
    {"TranscriptionResult", 11, "decode_ms", "uint32", ""},
    {"TranscriptionResult", 12, "realtime_factor", "float", ""},
    {"TranscriptionResult", 13, "commit_index", "uint64", ""},
    {"Segment", 1, "start_ms", "int64", ""},
    {"Segment", 2, "end_ms", "int64", ""},
    {"Segment", 3, "text", "string", ""},
    {"Segment", 4, "tokens", "repeated Token", ""},
    {"Token", 1, "text", "bytes", ""},
    {"Token", 2, "probability", "float", ""},
    {"PrepareModelRequest", 1, "context", "RequestContext", ""},
    {"PrepareModelRequest", 2, "model_id", "string", ""},
    {"PrepareModelRequest", 3, "minimum_context", "uint32", ""},
    {"PrepareModelEvent", 1, "context", "ResponseContext", ""},
    {"PrepareModelEvent", 2, "ready", "bool", ""},
    {"PrepareModelEvent", 3, "context_size", "uint32", ""},
    {"PrepareModelEvent", 4, "backend", "string", ""},
    {"LabelSegmentsRequest", 1, "context", "RequestContext", ""},
    {"LabelSegmentsRequest", 2, "model_id", "string", ""},
    {"LabelSegmentsRequest", 3, "sentences", "repeated string", ""},
    {"LabelSegmentsRequest", 4, "beautify", "bool", ""},
    {"LabelSegmentsRequest", 5, "language", "string", ""},
    {"LabelSegmentsResponse", 1, "context", "ResponseContext", ""},
    {"LabelSegmentsResponse", 2, "ops", "repeated SegmentOp", ""},
    {"LabelSegmentsResponse", 3, "from_model", "bool", ""},
    {"CompleteRequest", 1, "context", "RequestContext", ""},
    {"CompleteRequest", 2, "model_id", "string", ""},
    {"CompleteRequest", 3, "messages_json", "string", ""},
    {"CompleteRequest", 4, "response_format_json", "string", ""},
    {"CompleteRequest", 5, "temperature", "float", ""},
    {"CompleteRequest", 6, "seed", "uint32", ""},
    {"CompleteResponse", 1, "context", "ResponseContext", ""},
    {"CompleteResponse", 2, "content", "string", ""},
    {"CompleteResponse", 3, "prompt_tokens", "uint32", ""},
    {"CompleteResponse", 4, "completion_tokens", "uint32", ""},
    {"ServerInfo", 1, "version", "string", ""},
    {"ServerInfo", 2, "protocol_major", "uint32", ""},
    {"ServerInfo", 3, "protocol_minor", "uint32", ""},
    {"ServerInfo", 4, "capabilities", "repeated Capability", ""},
    {"ServerInfo", 5, "devices", "repeated Device", ""},
    {"ServerInfo", 6, "load", "Load", ""},
    {"ServerInfo", 7, "deployment_id", "string", ""},
    {"ServerInfo", 8, "mode", "Mode", ""},
    {"ServerInfo", 9, "uptime_seconds", "uint64", ""},
    {"ServerInfo", 10, "disk_free_bytes", "uint64", ""},
    {"ServerInfo", 11, "disk_total_bytes", "uint64", ""},
    {"ServerInfo", 13, "authority_expires_unix", "int64", ""},
    {"Device", 1, "name", "string", ""},
    {"Device", 2, "backend", "string", ""},
    {"Device", 3, "total_mib", "uint64", ""},
    {"Device", 4, "free_mib", "uint64", ""},
    {"Load", 1, "asr_active", "uint32", ""},
    {"Load", 2, "asr_lanes", "uint32", ""},
    {"Load", 3, "queues", "repeated QueueDepth", ""},
    {"Load", 4, "recent_realtime_factor", "float", ""},
    {"QueueDepth", 1, "priority", "Priority", ""},
    {"QueueDepth", 2, "depth", "uint32", ""},
    {"QueueDepth", 3, "capacity", "uint32", ""},
    {"ListModelsRequest", 1, "kind", "ModelKind", ""},
    {"ListModelsResponse", 1, "models", "repeated ModelInfo", ""},
    {"ModelInfo", 1, "id", "string", ""},
    {"ModelInfo", 2, "kind", "ModelKind", ""},
    {"ModelInfo", 3, "engine", "ModelEngine", ""},
    {"ModelInfo", 4, "display_name", "string", ""},
    {"ModelInfo", 5, "installed", "bool", ""},
    {"ModelInfo", 6, "size_bytes", "uint64", ""},
    {"ModelInfo", 7, "resident", "bool", ""},
    {"ModelInfo", 8, "resident_backend", "string", ""},
    {"ModelInfo", 9, "needed_ram", "string", ""},
    {"ModelInfo", 10, "removable", "bool", ""},
    {"ModelInfo", 11, "downloaded_bytes", "uint64", ""},
    {"ModelInfo", 12, "manageable", "bool", ""},
    {"EnsureModelRequest", 1, "context", "RequestContext", ""},
    {"EnsureModelRequest", 2, "model_id", "string", ""},
    {"VerifyModelRequest", 1, "context", "RequestContext", ""},
    {"VerifyModelRequest", 2, "model_id", "string", ""},
    {"VerifyModelResponse", 1, "intact", "bool", ""},
    {"DeleteModelRequest", 1, "context", "RequestContext", ""},
    {"DeleteModelRequest", 2, "model_id", "string", ""},
    {"DeleteModelResponse", 1, "reclaimed_bytes", "uint64", ""},
    {"ModelProgress", 1, "model_id", "string", ""},
    {"ModelProgress", 2, "downloaded_bytes", "uint64", ""},
    {"ModelProgress", 3, "total_bytes", "uint64", ""},
    {"ModelProgress", 4, "stage", "ModelProgress.Stage", ""},
    {"IntroduceResponse", 1, "deployment_id", "string", ""},
    {"IntroduceResponse", 2, "ca_pem", "string", ""},
    {"IntroduceResponse", 3, "protocol_major", "uint32", ""},
    {"GetClientReleaseRequest", 1, "platform", "string", ""},
    {"GetClientReleaseResponse", 1, "version", "string", ""},
    {"GetClientReleaseResponse", 2, "file_name", "string", ""},
    {"GetClientReleaseResponse", 3, "sha256", "string", ""},
    {"GetClientReleaseResponse", 4, "size_bytes", "uint64", ""},
    {"GetClientReleaseResponse", 5, "available", "bool", ""},
    {"DownloadClientRequest", 1, "platform", "string", ""},
    {"DownloadClientRequest", 2, "from_offset", "uint64", ""},
    {"ClientChunk", 1, "data", "bytes", ""},
    {"EnrollRequest", 1, "enrolment_code", "string", ""},
    {"EnrollRequest", 2, "hwid", "string", ""},
    {"EnrollRequest", 3, "device_name", "string", ""},
    {"EnrollRequest", 4, "user_hint", "string", ""},
    {"EnrollRequest", 5, "client_version", "string", ""},
    {"EnrollResponse", 1, "device_id", "string", ""},
    {"EnrollResponse", 2, "device_secret", "string", ""},
    {"AuthenticateRequest", 1, "device_id", "string", ""},
    {"AuthenticateRequest", 2, "device_secret", "string", ""},
    {"AuthenticateRequest", 3, "client_version", "string", ""},
    {"AuthenticateResponse", 1, "access_token", "string", ""},
    {"AuthenticateResponse", 2, "expires_in_s", "uint32", ""},
    {"RevokeRequest", 1, "device_id", "string", ""},
    {"ListDevicesResponse", 1, "devices", "repeated DeviceRecord", ""},
    {"DeviceRecord", 1, "device_id", "string", ""},
    {"DeviceRecord", 2, "device_name", "string", ""},
    {"DeviceRecord", 3, "user_hint", "string", ""},
    {"DeviceRecord", 4, "enrolled_at", "string", ""},
    {"DeviceRecord", 5, "last_seen_at", "string", ""},
    {"DeviceRecord", 6, "status", "DeviceRecord.Status", ""},
    {"DeviceRecord", 7, "client_version", "string", ""},
    {"ShutdownRequest", 1, "drain_ms", "uint32", ""},
    {"ShutdownResponse", 1, "accepted", "bool", ""},
    {"PairRequest", 1, "hello", "PairHello", "step"},
    {"PairRequest", 2, "proof", "PairProof", "step"},
    {"PairRequest", 3, "confirm", "PairConfirm", "step"},
    {"PairEvent", 1, "challenge", "PairChallenge", "step"},
    {"PairEvent", 2, "accepted", "PairAccepted", "step"},
    {"PairHello", 1, "client_nonce", "bytes", ""},
    {"PairHello", 2, "window_id", "string", ""},
    {"PairHello", 3, "name", "string", ""},
    {"PairHello", 4, "hostname", "string", ""},
    {"PairHello", 5, "peer_port", "uint32", ""},
    {"PairHello", 6, "cert_pem", "string", ""},
    {"PairHello", 7, "public_key", "bytes", ""},
    {"PairChallenge", 1, "server_nonce", "bytes", ""},
    {"PairChallenge", 2, "public_key", "bytes", ""},
    {"PairProof", 1, "proof", "bytes", ""},
    {"PairAccepted", 1, "proof", "bytes", ""},
    {"PairAccepted", 2, "token", "string", ""},
    {"PairAccepted", 3, "key_half", "bytes", ""},
    {"PairAccepted", 4, "peer_id", "string", ""},
    {"PairAccepted", 5, "name", "string", ""},
    {"PairAccepted", 6, "hostname", "string", ""},
    {"PairAccepted", 7, "peer_port", "uint32", ""},
    {"PairAccepted", 8, "cert_pem", "string", ""},
    {"PairAccepted", 9, "public_key", "bytes", ""},
    {"PairConfirm", 1, "token", "string", ""},
    {"PairConfirm", 2, "key_half", "bytes", ""},
    {"PairConfirm", 3, "peer_id", "string", ""},
    {"DeliverRequest", 1, "report_id", "string", ""},
    {"DeliverRequest", 2, "handoff_number", "uint32", ""},
    {"DeliverRequest", 3, "kind", "string", ""},
    {"DeliverRequest", 4, "sealed", "bytes", ""},
    {"DeliverResponse", 1, "stored", "bool", ""},
    {"FetchAudioRequest", 1, "report_id", "string", ""},
    {"FetchAudioRequest", 2, "take_id", "string", ""},
    {"FetchAudioRequest", 3, "digest", "string", ""},
    {"AudioChunkOut", 1, "data", "bytes", ""},
    {"AudioChunkOut", 2, "total_bytes", "uint64", ""},
    {"AudioChunkOut", 3, "format", "string", ""},
    {"AudioChunkOut", 4, "sample_rate", "uint32", ""},
    {"RequestRecallRequest", 1, "report_id", "string", ""},
    {"RequestRecallResponse", 1, "returned_now", "bool", ""},
    {"PingResponse", 1, "name", "string", ""},
    {"EnableRequest", 1, "cert_pem", "string", ""},
    {"EnableRequest", 2, "key_pem", "string", ""},
    {"EnableRequest", 3, "port", "uint32", ""},
    {"EnableRequest", 4, "name", "string", ""},
    {"EnableRequest", 5, "self_peer_id", "string", ""},
    {"EnableResponse", 1, "bound_port", "uint32", ""},
    {"EnableResponse", 2, "addresses", "repeated string", ""},
    {"EnableResponse", 3, "hostname", "string", ""},
    {"OpenWindowRequest", 1, "code", "string", ""},
    {"OpenWindowRequest", 2, "window_id", "string", ""},
    {"OpenWindowRequest", 3, "ttl_seconds", "uint32", ""},
    {"OpenWindowRequest", 4, "max_attempts", "uint32", ""},
    {"WindowEvent", 1, "opened", "WindowOpened", "what"},
    {"WindowEvent", 2, "attempt_failed", "AttemptFailed", "what"},
    {"WindowEvent", 3, "paired", "PeerPaired", "what"},
    {"WindowEvent", 4, "closed", "WindowClosed", "what"},
    {"AttemptFailed", 1, "attempts_used", "uint32", ""},
    {"AttemptFailed", 2, "attempts_left", "uint32", ""},
    {"PeerPaired", 1, "peer_id", "string", ""},
    {"PeerPaired", 2, "name", "string", ""},
    {"PeerPaired", 3, "hostname", "string", ""},
    {"PeerPaired", 4, "address", "string", ""},
    {"PeerPaired", 5, "peer_port", "uint32", ""},
    {"PeerPaired", 6, "cert_pem", "string", ""},
    {"PeerPaired", 7, "cert_pin", "bytes", ""},
    {"PeerPaired", 8, "outbound_token", "string", ""},
    {"PeerPaired", 9, "inbound_token", "string", ""},
    {"PeerPaired", 10, "envelope_key", "bytes", ""},
    {"WindowClosed", 1, "reason", "string", ""},
    {"SetPeersRequest", 1, "peers", "repeated KnownPeer", ""},
    {"KnownPeer", 1, "peer_id", "string", ""},
    {"KnownPeer", 2, "inbound_token", "string", ""},
    {"KnownPeer", 3, "name", "string", ""},
    {"InboundEvent", 1, "call_id", "string", ""},
    {"InboundEvent", 2, "peer_id", "string", ""},
    {"InboundEvent", 3, "deliver", "DeliverRequest", "call"},
    {"InboundEvent", 4, "fetch_audio", "FetchAudioRequest", "call"},
    {"InboundEvent", 5, "recall", "RequestRecallRequest", "call"},
    {"InboundEvent", 6, "unpaired", "PeerLeft", "call"},
    {"CompleteDeliveryRequest", 1, "call_id", "string", ""},
    {"CompleteDeliveryRequest", 2, "stored", "bool", ""},
    {"CompleteDeliveryRequest", 3, "refused", "string", ""},
    {"CompleteRecallRequest", 1, "call_id", "string", ""},
    {"CompleteRecallRequest", 2, "returned_now", "bool", ""},
    {"CompleteRecallRequest", 3, "refused", "string", ""},
    {"AudioReply", 1, "call_id", "string", ""},
    {"AudioReply", 2, "data", "bytes", ""},
    {"AudioReply", 3, "total_bytes", "uint64", ""},
    {"AudioReply", 4, "format", "string", ""},
    {"AudioReply", 5, "sample_rate", "uint32", ""},
    {"AudioReply", 6, "refused", "string", ""},
    {"Discovered", 1, "name", "string", ""},
    {"Discovered", 2, "window_id", "string", ""},
    {"Discovered", 3, "hostname", "string", ""},
    {"Discovered", 4, "addresses", "repeated string", ""},
    {"Discovered", 5, "peer_port", "uint32", ""},
    {"Discovered", 6, "present", "bool", ""},
    {"RelayDeliverRequest", 1, "peer_id", "string", ""},
    {"RelayDeliverRequest", 2, "deliver", "DeliverRequest", ""},
    {"RelayRecallRequest", 1, "peer_id", "string", ""},
    {"RelayRecallRequest", 2, "recall", "RequestRecallRequest", ""},
    {"RelayUnpairRequest", 1, "peer_id", "string", ""},
    {"RelayPingRequest", 1, "peer_id", "string", ""},
    {"PutAudioRequest", 1, "peer_id", "string", ""},
    {"PutAudioRequest", 2, "report_id", "string", ""},
    {"PutAudioRequest", 3, "take_id", "string", ""},
    {"PutAudioRequest", 4, "digest", "string", ""},
    {"PutAudioRequest", 5, "sealed", "bytes", ""},
    {"PutAudioRequest", 6, "total_bytes", "uint64", ""},
    {"SealedChunk", 1, "data", "bytes", ""},
    {"SealedChunk", 2, "total_bytes", "uint64", ""},
    {"GetAudioRequest", 1, "peer_id", "string", ""},
    {"GetAudioRequest", 2, "report_id", "string", ""},
    {"GetAudioRequest", 3, "take_id", "string", ""},
    {"GetAudioRequest", 4, "digest", "string", ""},
    {"AudioHeldRequest", 1, "peer_id", "string", ""},
    {"HeldTake", 1, "report_id", "string", ""},
    {"HeldTake", 2, "take_id", "string", ""},
    {"HeldTake", 3, "digest", "string", ""},
    {"DirectoryEvent", 1, "peer_id", "string", ""},
    {"DirectoryEvent", 2, "name", "string", ""},
    {"DirectoryEvent", 3, "present", "bool", ""},
    {"DirectoryEvent", 4, "window_id", "string", ""},
    {"DirectoryEvent", 5, "paired", "bool", ""},
    {"DirectoryEvent", 6, "listed", "bool", ""},
    {"OfferRequest", 1, "open", "OpenWindow", "step"},
    {"OfferRequest", 2, "event", "PairEvent", "step"},
    {"OfferRequest", 3, "refused", "PairRefused", "step"},
    {"OpenWindow", 1, "window_id", "string", ""},
    {"OpenWindow", 2, "ttl_seconds", "uint32", ""},
    {"OpenWindow", 3, "max_attempts", "uint32", ""},
    {"OfferEvent", 1, "window", "WindowEvent", "what"},
    {"OfferEvent", 2, "step", "PairRequest", "what"},
    {"JoinRequest", 1, "peer_id", "string", ""},
    {"JoinRequest", 2, "step", "PairRequest", ""},
};

// One row is one value of an enumeration. Unlike a field, a value is found by its name and then
// checked for its number, so a renamed value fails the lookup and a renumbered one fails the
// comparison.
struct EnumRow {
    const char* enumeration;
    const char* name;
    int number;
};

// Order is free here, but the rows of one enumeration must be complete and without repeats, as
// their number is compared with the schema's. Capability has values 0 to 7 and 20 to 23, so its 12
// rows must meet a value count of 12.
const std::vector<EnumRow> enum_values = {
    {"Priority", "PRIORITY_UNSPECIFIED", 0},
    {"Priority", "PRIORITY_INTERACTIVE", 1},
    {"Priority", "PRIORITY_COMMIT", 2},
    {"Priority", "PRIORITY_TAKE", 3},
    {"Priority", "PRIORITY_BATCH", 4},
    {"PaceHint", "PACE_HINT_UNSPECIFIED", 0},
    {"PaceHint", "PACE_HINT_KEEPING_UP", 1},
    {"PaceHint", "PACE_HINT_COMMITTED_ONLY", 2},
    {"PaceHint", "PACE_HINT_BEHIND", 3},
    {"AudioFormat.Encoding", "ENCODING_UNSPECIFIED", 0},
    {"AudioFormat.Encoding", "ENCODING_PCM_S16LE", 1},
    {"AudioFormat.Encoding", "ENCODING_PCM_F32LE", 2},
    {"Segmentation", "SEGMENTATION_UNSPECIFIED", 0},
    {"Segmentation", "SEGMENTATION_CLIENT", 1},
    {"Segmentation", "SEGMENTATION_SERVER", 2},
    {"SegmentOp", "SEGMENT_OP_UNSPECIFIED", 0},
    {"SegmentOp", "SEGMENT_OP_KEEP", 1},
    {"SegmentOp", "SEGMENT_OP_BREAK", 2},
    {"SegmentOp", "SEGMENT_OP_BULLET", 3},
    {"SegmentOp", "SEGMENT_OP_HEADING", 4},
    {"ModelProgress.Stage", "STAGE_UNSPECIFIED", 0},
    {"ModelProgress.Stage", "STAGE_DOWNLOADING", 1},
    {"ModelProgress.Stage", "STAGE_VERIFYING", 2},
    {"ModelProgress.Stage", "STAGE_EXTRACTING", 3},
    {"ModelProgress.Stage", "STAGE_DONE", 4},
    {"Capability", "CAPABILITY_UNSPECIFIED", 0},
    {"Capability", "CAPABILITY_TRANSCRIBE", 1},
    {"Capability", "CAPABILITY_TRANSCRIBE_PARTIALS", 2},
    {"Capability", "CAPABILITY_SERVER_SEGMENTATION", 3},
    {"Capability", "CAPABILITY_FORMAT_COMPLETE", 4},
    {"Capability", "CAPABILITY_FORMAT_LABELS", 5},
    {"Capability", "CAPABILITY_MODEL_MANAGEMENT", 6},
    {"Capability", "CAPABILITY_CLIENT_UPDATES", 7},
    {"Capability", "CAPABILITY_DOCUMENTS", 20},
    {"Capability", "CAPABILITY_TAKES", 21},
    {"Capability", "CAPABILITY_DIRECTORY", 22},
    {"Capability", "CAPABILITY_AUDIO_STORE", 23},
    {"Mode", "MODE_UNSPECIFIED", 0},
    {"Mode", "MODE_SIDECAR", 1},
    {"Mode", "MODE_ON_PREM", 2},
    {"ModelKind", "MODEL_KIND_UNSPECIFIED", 0},
    {"ModelKind", "MODEL_KIND_TRANSCRIPTION", 1},
    {"ModelKind", "MODEL_KIND_INSTRUCT", 2},
    {"ModelEngine", "MODEL_ENGINE_UNSPECIFIED", 0},
    {"ModelEngine", "MODEL_ENGINE_WHISPER_CPP", 1},
    {"ModelEngine", "MODEL_ENGINE_SHERPA_ONNX", 2},
    {"ModelEngine", "MODEL_ENGINE_LLAMA_CPP", 3},
    {"DeviceRecord.Status", "STATUS_UNSPECIFIED", 0},
    {"DeviceRecord.Status", "STATUS_ACTIVE", 1},
    {"DeviceRecord.Status", "STATUS_REVOKED", 2},
};

// One row is one method of a service. Within a service the position of the row counts as well: the
// first row stands for method 0 of the schema, the second for method 1, and so on.
struct MethodRow {
    const char* service;
    const char* method;
    const char* request;
    const char* response;
    // The two flags together give the call's shape: both false for one message each way, as in
    // LabelSegments; only the second true for a stream of answers, as in EnsureModel; only the
    // first true for a stream of requests, as in PushAudio; both true for streams both ways, as in
    // Pair.
    bool client_streaming;
    bool server_streaming;
};

// Rows of one service keep the order of its declaration in the schema, so a new method goes where
// the schema puts it, not simply at the end. Rows of different services could be mixed without
// effect, because each service has its own counter. CompleteDelivery stands twice since Peering
// and Relay both declare it with the same messages.
const std::vector<MethodRow> methods = {
    {"Transcription", "Transcribe", "TranscribeRequest", "TranscribeEvent", true, true},
    {"Transcription", "TranscribeStored", "TranscribeStoredRequest", "TranscribeEvent", false, true},
    {"Formatting", "PrepareModel", "PrepareModelRequest", "PrepareModelEvent", false, true},
    {"Formatting", "LabelSegments", "LabelSegmentsRequest", "LabelSegmentsResponse", false, false},
    {"FormattingCompat", "Complete", "CompleteRequest", "CompleteResponse", false, false},
    {"Catalog", "GetServerInfo", "GetServerInfoRequest", "ServerInfo", false, false},
    {"Catalog", "ListModels", "ListModelsRequest", "ListModelsResponse", false, false},
    {"Catalog", "EnsureModel", "EnsureModelRequest", "ModelProgress", false, true},
    {"Catalog", "VerifyModel", "VerifyModelRequest", "VerifyModelResponse", false, false},
    {"Catalog", "DeleteModel", "DeleteModelRequest", "DeleteModelResponse", false, false},
    {"Session", "Introduce", "IntroduceRequest", "IntroduceResponse", false, false},
    {"Session", "GetClientRelease", "GetClientReleaseRequest", "GetClientReleaseResponse", false, false},
    {"Session", "DownloadClient", "DownloadClientRequest", "ClientChunk", false, true},
    {"Session", "Enroll", "EnrollRequest", "EnrollResponse", false, false},
    {"Session", "Authenticate", "AuthenticateRequest", "AuthenticateResponse", false, false},
    {"Session", "Revoke", "RevokeRequest", "RevokeResponse", false, false},
    {"Session", "ListDevices", "ListDevicesRequest", "ListDevicesResponse", false, false},
    {"Session", "Shutdown", "ShutdownRequest", "ShutdownResponse", false, false},
    {"Pairing", "Pair", "PairRequest", "PairEvent", true, true},
    {"Handoff", "Deliver", "DeliverRequest", "DeliverResponse", false, false},
    {"Handoff", "FetchAudio", "FetchAudioRequest", "AudioChunkOut", false, true},
    {"Handoff", "RequestRecall", "RequestRecallRequest", "RequestRecallResponse", false, false},
    {"Handoff", "Unpair", "UnpairRequest", "UnpairResponse", false, false},
    {"Handoff", "Ping", "PingRequest", "PingResponse", false, false},
    {"Peering", "Enable", "EnableRequest", "EnableResponse", false, false},
    {"Peering", "Disable", "DisableRequest", "DisableResponse", false, false},
    {"Peering", "OpenWindow", "OpenWindowRequest", "WindowEvent", false, true},
    {"Peering", "SetPeers", "SetPeersRequest", "SetPeersResponse", false, false},
    {"Peering", "Inbound", "InboundRequest", "InboundEvent", false, true},
    {"Peering", "CompleteDelivery", "CompleteDeliveryRequest", "CompleteDeliveryResponse", false, false},
    {"Peering", "CompleteRecall", "CompleteRecallRequest", "CompleteRecallResponse", false, false},
    {"Peering", "PushAudio", "AudioReply", "PushAudioResponse", true, false},
    {"Peering", "Browse", "BrowseRequest", "Discovered", false, true},
    {"Relay", "Attach", "AttachRequest", "InboundEvent", false, true},
    {"Relay", "CompleteDelivery", "CompleteDeliveryRequest", "CompleteDeliveryResponse", false, false},
    {"Relay", "CompleteRecall", "CompleteRecallRequest", "CompleteRecallResponse", false, false},
    {"Relay", "Deliver", "RelayDeliverRequest", "DeliverResponse", false, false},
    {"Relay", "RequestRecall", "RelayRecallRequest", "RequestRecallResponse", false, false},
    {"Relay", "Unpair", "RelayUnpairRequest", "UnpairResponse", false, false},
    {"Relay", "Ping", "RelayPingRequest", "PingResponse", false, false},
    {"Relay", "PutAudio", "PutAudioRequest", "PutAudioResponse", true, false},
    {"Relay", "GetAudio", "GetAudioRequest", "SealedChunk", false, true},
    {"Relay", "AudioHeld", "AudioHeldRequest", "HeldTake", false, true},
    {"Relay", "Directory", "DirectoryRequest", "DirectoryEvent", false, true},
    {"Relay", "Offer", "OfferRequest", "OfferEvent", true, true},
    {"Relay", "Join", "JoinRequest", "PairEvent", true, true},
};
// clang-format on
// Naming one type of each file links its generated code, which is what puts the
// file into the generated pool.
const DescriptorPool& pool() {
    // Static, so the list is built at the first call and reused by the many lookups. Each entry
    // calls a generated descriptor function, a reference the linker must resolve by taking in that
    // file's code. A new schema file needs an entry here, or the lookups may not find its types,
    // even with its header included.
    static const std::vector<const google::protobuf::Descriptor*> linked = {
        velmarin::v1::RequestContext::descriptor(),
        velmarin::v1::TranscribeRequest::descriptor(),
        velmarin::v1::PrepareModelRequest::descriptor(),
        velmarin::v1::CompleteRequest::descriptor(),
        velmarin::v1::ServerInfo::descriptor(),
        velmarin::v1::IntroduceRequest::descriptor(),
        velmarin::v1::PairRequest::descriptor(),
        velmarin::v1::EnableRequest::descriptor(),
        velmarin::v1::RelayDeliverRequest::descriptor()};
    // Generated types share one pool, so any entry would lead to it and the first is enough. The
    // list is a fixed literal and so is not empty, and the generated pool lives as long as the
    // program, which keeps the returned reference valid for the callers.
    return *linked.front()->file()->pool();
}

// Turns a table name into the full name that the pool's Find functions take, with no leading dot:
// Priority becomes velmarin.v1.Priority and ModelProgress.Stage becomes
// velmarin.v1.ModelProgress.Stage. Nested types need no case of their own, because descriptors
// join the parts with dots too.
std::string qualified(const std::string& name) {
    return "velmarin.v1." + name;
}

// The reverse of qualified, for names read from descriptors. It cuts the first 12 characters, the
// length of the package with its closing dot, so velmarin.v1.SegmentOp becomes SegmentOp.
std::string local_name(const std::string& full_name) {
    // The prefix is not compared, only its length is used, so the name must come from this
    // package. A name such as google.protobuf.Timestamp would come out as buf.Timestamp and match
    // no row, and one of fewer than 12 characters would make substr throw std::out_of_range.
    return full_name.substr(std::string("velmarin.v1.").size());
}

// Spells a field's type the way the table does. Field 2 of LabelSegmentsResponse is repeated and
// of an enumeration, so it gives "repeated SegmentOp"; field 1 of Token is a plain scalar and
// gives "bytes".
std::string type_text(const FieldDescriptor& field) {
    std::string text = field.is_repeated() ? "repeated " : "";
    // message_type is null for a field that holds no message, and enum_type below is null for one
    // that holds no enumeration. Both have to be ruled out before type_name, which would answer
    // just "message" or "enum" and hide a change from one such type to another.
    if (field.message_type() != nullptr) {
        return text + local_name(field.message_type()->full_name());
    }
    if (field.enum_type() != nullptr) {
        return text + local_name(field.enum_type()->full_name());
    }
    // Only scalars get here. The exact kind is kept, so a change that leaves the encoded form
    // alike, such as string to bytes or uint32 to uint64, still shows as a difference.
    return text + field.type_name();
}

TEST(Contract, EveryFieldHasItsNumberTypeAndOneof) {
    for (const auto& row : fields) {
        // Every row runs through the same lines, so the trace names the row in a failure message,
        // for instance Begin.model_id. The text comes from the table, so it shows the expected
        // name even when the schema has another.
        SCOPED_TRACE(std::string(row.message) + "." + row.name);
        const auto* message = pool().FindMessageTypeByName(qualified(row.message));
        // ASSERT because the next line goes through the pointer. It ends the whole test, so rows
        // after a missing message or field are not looked at in that run, while the EXPECT checks
        // below let the walk go on.
        ASSERT_NE(message, nullptr);
        // Searching by number shows what a reader would find under that tag. Were start_ms and
        // end_ms of Segment to trade numbers, both lookups would succeed and both types would
        // still be int64; only the name comparison would fail, once for each row.
        const auto* field = message->FindFieldByNumber(row.number);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->name(), row.name);
        EXPECT_EQ(type_text(*field), row.type);
        // has_presence is true for a message field, for a member of a oneof and for a proto3
        // scalar marked optional. The other two terms take out the first two kinds, which leaves
        // the optional scalar; enumerations count as scalars here. RequestContext.request_id has
        // no presence and passes at the first term, Begin.context has it but passes as a message.
        EXPECT_FALSE(field->has_presence() && field->message_type() == nullptr &&
                     field->real_containing_oneof() == nullptr)
            << "no scalar field is declared optional";
        // An optional field sits in a synthetic oneof made by the compiler; the real_ variant
        // leaves that out and answers null, so only oneofs written in the schema are compared.
        const auto* oneof = field->real_containing_oneof();
        // Null becomes an empty string to meet the table's empty entry. This fails both ways: when
        // a field leaves its oneof, and when a plain field moves into one.
        EXPECT_EQ(oneof == nullptr ? std::string() : oneof->name(), row.oneof);
    }
}

// Catches additions, which the row by row test cannot see. Segment has four rows; a fifth field in
// the schema would make field_count 5 against 4. Members of a oneof are counted one by one, so
// TranscribeEvent comes to 6, its context and five members of kind. Only messages with at least
// one row are counted.
TEST(Contract, MessagesHoldNoFieldBeyondTheTable) {
    std::map<std::string, int> listed;
    for (const auto& row : fields) {
        // A new key starts at zero, so the first row of a message gives 1. A row entered twice is
        // counted twice and makes the comparison fail, although the per-row test would accept it
        // both times.
        ++listed[row.message];
    }
    for (const auto& [name, count] : listed) {
        const auto* message = pool().FindMessageTypeByName(qualified(name));
        ASSERT_NE(message, nullptr) << name;
        EXPECT_EQ(message->field_count(), count) << name;
    }
}

// Checks that the gaps in the numbering are declared reserved, which makes the protobuf compiler
// refuse a field on one of those numbers. The table of fields alone could not tell a reserved gap
// from one that was merely unused.
TEST(Contract, UnassignedNumbersInsideAMessageAreReserved) {
    struct Reserved {
        const char* message;
        // Both ends are part of the range, as in the schema language, so ServerInfo's single
        // number is written as 12 to 12.
        int first;
        int last;
    };
    // The ranges are exactly the holes between listed fields: RequestContext goes from 3 to 10,
    // TranscriptionResult from 2 to 10 and ServerInfo from 11 to 13.
    for (const auto& row : std::vector<Reserved>{
             {"RequestContext", 4, 9}, {"TranscriptionResult", 3, 9}, {"ServerInfo", 12, 12}}) {
        const auto* message = pool().FindMessageTypeByName(qualified(row.message));
        ASSERT_NE(message, nullptr) << row.message;
        for (int number = row.first; number <= row.last; ++number) {
            EXPECT_TRUE(message->IsReservedNumber(number)) << row.message << " " << number;
        }
        // Pins the upper end of the range: the next number, which is 10, 10 and 13 for the three
        // rows, belongs to a listed field and must not be reserved.
        EXPECT_FALSE(message->IsReservedNumber(row.last + 1)) << row.message;
    }
}

// Two passes: the first looks up each listed value and counts the rows per enumeration, the second
// compares these counts with the schema, so that values missing from the table show up too.
TEST(Contract, EveryEnumerationValueHasItsNumber) {
    std::map<std::string, int> listed;
    for (const auto& row : enum_values) {
        SCOPED_TRACE(std::string(row.enumeration) + "." + row.name);
        ++listed[row.enumeration];
        const auto* enumeration = pool().FindEnumTypeByName(qualified(row.enumeration));
        ASSERT_NE(enumeration, nullptr);
        const auto* value = enumeration->FindValueByName(row.name);
        ASSERT_NE(value, nullptr);
        // An encoded message carries the number and not the name, so a value that keeps its name
        // but moves would be read as another value by a client built earlier. PRIORITY_TAKE must
        // stay 3, for instance.
        EXPECT_EQ(value->number(), row.number);
    }
    for (const auto& [name, count] : listed) {
        // The pointer needs no check here: every name in the map passed the ASSERT in the first
        // loop, or the test would have ended there. Mode, with three rows, must have a value_count
        // of 3.
        EXPECT_EQ(pool().FindEnumTypeByName(qualified(name))->value_count(), count) << name;
    }
}

// Compares methods by position instead of by name, which also fixes their order. A method inserted
// in the middle of a service shifts the ones after it, and each shifted row then fails on its
// name.
TEST(Contract, EveryMethodHasItsTypesAndShapeInSchemaOrder) {
    std::map<std::string, int> position;
    for (const auto& row : methods) {
        SCOPED_TRACE(std::string(row.service) + "/" + row.method);
        const auto* service = pool().FindServiceByName(qualified(row.service));
        ASSERT_NE(service, nullptr);
        // Takes the row's place in its service and moves the counter on. The first Formatting row
        // gets 0 and the second gets 1, which leaves 2 in the map as the row count for the last
        // loop.
        const int index = position[row.service]++;
        // method(index) takes only indexes below method_count. A service with more rows than
        // methods stops here, and the test ends before the bad index is used.
        ASSERT_LT(index, service->method_count());
        const auto* method = service->method(index);
        EXPECT_EQ(method->name(), row.method);
        EXPECT_EQ(local_name(method->input_type()->full_name()), row.request);
        EXPECT_EQ(local_name(method->output_type()->full_name()), row.response);
        EXPECT_EQ(method->client_streaming(), row.client_streaming);
        EXPECT_EQ(method->server_streaming(), row.server_streaming);
    }
    for (const auto& [name, count] : position) {
        // The loop above stops at the last row, so a method appended to the schema is seen only
        // here, as a method_count above the row count.
        EXPECT_EQ(pool().FindServiceByName(qualified(name))->method_count(), count) << name;
    }
}

// Holds the schema files to a fixed list of direct imports. The test does not work out which
// imports are used; it makes a new or dropped dependency a deliberate change of this table.
TEST(Contract, SchemaFilesImportOnlyWhatTheyUse) {
    // Keys are the paths under which the files were compiled, as FindFileByName matches the text
    // exactly. Imports are given in the order of their import lines, since the vectors are
    // compared element by element; an empty list states that the file stands alone.
    const std::map<std::string, std::vector<std::string>> imports = {
        {"velmarin/v1/common.proto", {}},
        {"velmarin/v1/transcription.proto", {"velmarin/v1/common.proto"}},
        {"velmarin/v1/formatting.proto", {"velmarin/v1/common.proto"}},
        {"velmarin/v1/formatting_compat.proto", {"velmarin/v1/common.proto"}},
        {"velmarin/v1/catalog.proto", {"velmarin/v1/common.proto"}},
        {"velmarin/v1/session.proto", {}},
        {"velmarin/v1/handoff.proto", {}},
        {"velmarin/v1/peering.proto", {"velmarin/v1/handoff.proto"}},
        {"velmarin/v1/relay.proto", {"velmarin/v1/handoff.proto", "velmarin/v1/peering.proto"}},
    };
    for (const auto& [name, expected] : imports) {
        const auto* file = pool().FindFileByName(name);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(file->package(), "velmarin.v1");
        // The presence check on fields depends on proto3, where a plain singular scalar has no
        // presence; under proto2 each of them would have it.
        EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
        std::vector<std::string> found;
        // Lists direct imports only, in the order of declaration. For relay.proto this gives
        // handoff.proto and then peering.proto, and the import that peering.proto makes itself is
        // not repeated.
        for (int i = 0; i < file->dependency_count(); ++i) {
            found.push_back(file->dependency(i)->name());
        }
        EXPECT_EQ(found, expected) << name;
    }
}

}  // namespace
