#pragma once

#include <chrono>
#include <compare>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmarin::domain {

// A text identity. The tag keeps the kinds apart; the text is not checked here: what a valid
// text is gets decided where the identity is made.
template <typename Tag>
class TextId {
  public:
    TextId() = default;
    explicit TextId(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    // Byte-wise, as the texts compare.
    friend bool operator==(const TextId&, const TextId&) = default;
    friend std::strong_ordering operator<=>(const TextId& a, const TextId& b) {
        const int c = a.text_.compare(b.text_);
        return c < 0 ? std::strong_ordering::less
                     : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }

  private:
    std::string text_;
};

struct DeviceIdTag;
struct PeerIdTag;
struct ModelIdTag;
struct EngineIdTag;

using DeviceId = TextId<DeviceIdTag>;  // an enrolled workstation
using PeerId = TextId<PeerIdTag>;      // a paired workstation, seen from a sidecar
using ModelId = TextId<ModelIdTag>;    // a catalogue model, e.g. "large-v3"
using EngineId = TextId<EngineIdTag>;  // "whisper.cpp" or "llama.cpp"

inline constexpr std::string_view kWhisperEngine = "whisper.cpp";
inline constexpr std::string_view kLlamaEngine = "llama.cpp";

// The display form shared by the identities: the text unchanged.
template <typename Tag>
const std::string& show_id(const TextId<Tag>& id) {
    return id.text();
}

// Debug forms as logs show them: DeviceId("…"), ModelId("…").
std::string debug(const DeviceId& id);
std::string debug(const ModelId& id);

// Who made an authenticated call.
class Subject {
  public:
    enum class Kind { Device, Owner, Peer };

    static Subject device(DeviceId id) { return Subject(Kind::Device, std::move(id.text())); }
    static Subject owner() { return Subject(Kind::Owner, {}); }
    static Subject peer(PeerId id) { return Subject(Kind::Peer, std::move(id.text())); }

    Kind kind() const { return kind_; }
    // Only meaningful for the kind that carries it.
    DeviceId device_id() const { return DeviceId(id_); }
    PeerId peer_id() const { return PeerId(id_); }

    // "device:<id>", "owner:local" or "peer:<id>": what an access token carries as its subject.
    std::string to_text() const;
    static std::optional<Subject> parse(std::string_view text);

    friend bool operator==(const Subject&, const Subject&) = default;

  private:
    Subject(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
    Kind kind_;
    std::string id_;
};

enum class DeviceStatus { Active, Revoked };

// Exactly "active" is active; anything else, the empty text included, counts as revoked.
DeviceStatus parse_device_status(std::string_view text);
std::string_view to_string(DeviceStatus status);

struct Device {
    DeviceId id;
    std::string hwid;
    std::string name;
    std::string user_hint;
    DeviceStatus status = DeviceStatus::Active;
    std::chrono::sys_seconds enrolled_at{};
    std::optional<std::chrono::sys_seconds> last_seen_at;
    std::optional<std::string> client_version;

    friend bool operator==(const Device&, const Device&) = default;
};

// The unordered pair of two workstations: first is never greater than second.
struct DevicePair {
    DeviceId first;
    DeviceId second;

    static DevicePair make(DeviceId a, DeviceId b);
    friend bool operator==(const DevicePair&, const DevicePair&) = default;
    friend auto operator<=>(const DevicePair&, const DevicePair&) = default;
};

enum class Platform { Windows, Macos };

std::optional<Platform> parse_platform(std::string_view text);
std::string_view to_string(Platform platform);

enum class ModelKind { Transcription = 0, Instruct = 1 };

// One model found in the model directory.
struct ModelFile {
    ModelId id;
    EngineId engine;
    std::filesystem::path path;
    ModelKind kind = ModelKind::Transcription;

    friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

// One rule for recognising a model in the model directory.
class ModelRecogniser {
  public:
    virtual ~ModelRecogniser() = default;
    virtual std::optional<ModelFile> recognise(const std::filesystem::path& path) const = 0;
};

// "<stem>.bin" files: speech models; a leading "ggml-" is dropped from the id.
class GgmlBinRecogniser final : public ModelRecogniser {
  public:
    explicit GgmlBinRecogniser(EngineId engine) : engine_(std::move(engine)) {}
    std::optional<ModelFile> recognise(const std::filesystem::path& path) const override;

  private:
    EngineId engine_;
};

// "<stem>.gguf" files: instruct models, the whole stem as id.
class GgufRecogniser final : public ModelRecogniser {
  public:
    explicit GgufRecogniser(EngineId engine) : engine_(std::move(engine)) {}
    std::optional<ModelFile> recognise(const std::filesystem::path& path) const override;

  private:
    EngineId engine_;
};

std::shared_ptr<ModelRecogniser> recognise_ggml_bin(EngineId engine);
std::shared_ptr<ModelRecogniser> recognise_gguf(EngineId engine);

}  // namespace velmarin::domain
