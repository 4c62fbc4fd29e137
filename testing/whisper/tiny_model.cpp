#include "tiny_model.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace velmarin::testing {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;
constexpr int kVocab = 51864;  // the English-only vocabulary size
constexpr int kAudioContext = 1500;
constexpr int kTextContext = 448;
constexpr int kMels = 80;
constexpr int kFftBins = 201;
constexpr int kTypeF32 = 0;
constexpr int kTypeF16 = 1;

std::uint16_t to_half(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000U);
    const int exponent = static_cast<int>((bits >> 23) & 0xffU) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffffU;
    if (exponent <= 0) {
        if (exponent < -10) {
            return sign;
        }
        mantissa |= 0x800000U;
        const int shift = 14 - exponent;
        return static_cast<std::uint16_t>(sign | ((mantissa + (1U << (shift - 1))) >> shift));
    }
    if (exponent >= 31) {
        return static_cast<std::uint16_t>(sign | 0x7c00U);
    }
    const std::uint32_t rounded =
        (static_cast<std::uint32_t>(exponent) << 10 | (mantissa >> 13)) + ((mantissa >> 12) & 1U);
    return static_cast<std::uint16_t>(sign | rounded);
}

class ModelWriter {
  public:
    ModelWriter(const std::filesystem::path& path, std::uint32_t seed)
        : out_(path, std::ios::binary | std::ios::trunc), random_(seed) {
        if (!out_) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }

    void u32(std::uint32_t value) { raw(&value, sizeof value); }
    void i32(std::int32_t value) { raw(&value, sizeof value); }
    void f32(float value) { raw(&value, sizeof value); }
    void bytes(const std::string& text) { raw(text.data(), text.size()); }

    // One tensor; dims in the runtime's order (fastest-varying first).
    void tensor(const std::string& name, std::vector<int> dims, bool is_norm_weight = false) {
        std::uniform_real_distribution<float> weight(-0.05F, 0.05F);
        tensor_of(name, std::move(dims),
                  [&](std::size_t) { return is_norm_weight ? 1.0F : weight(random_); });
    }

    // One tensor whose element i (in file order) is value(i).
    void tensor_of(const std::string& name, std::vector<int> dims,
                   const std::function<float(std::size_t)>& value) {
        const bool half = name.ends_with(".weight") && dims.size() >= 2;
        i32(static_cast<std::int32_t>(dims.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? kTypeF16 : kTypeF32);
        std::size_t count = 1;
        for (const int d : dims) {
            i32(d);
            count *= static_cast<std::size_t>(d);
        }
        bytes(name);
        for (std::size_t i = 0; i < count; ++i) {
            const float v = value(i);
            if (half) {
                const std::uint16_t h = to_half(v);
                raw(&h, sizeof h);
            } else {
                f32(v);
            }
        }
    }

    void finish(const std::filesystem::path& path) {
        out_.close();
        if (!out_) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }

    std::mt19937& random() { return random_; }

  private:
    void raw(const void* data, std::size_t size) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::ofstream out_;
    std::mt19937 random_;
};

void layer_norm(ModelWriter& w, const std::string& prefix, int state) {
    w.tensor(prefix + ".weight", {state}, true);
    w.tensor(prefix + ".bias", {state});
}

void attention(ModelWriter& w, const std::string& prefix, int state) {
    w.tensor(prefix + ".query.weight", {state, state});
    w.tensor(prefix + ".query.bias", {state});
    w.tensor(prefix + ".key.weight", {state, state});
    w.tensor(prefix + ".value.weight", {state, state});
    w.tensor(prefix + ".value.bias", {state});
    w.tensor(prefix + ".out.weight", {state, state});
    w.tensor(prefix + ".out.bias", {state});
}

void block(ModelWriter& w, const std::string& prefix, int state, bool cross) {
    layer_norm(w, prefix + ".mlp_ln", state);
    w.tensor(prefix + ".mlp.0.weight", {state, 4 * state});
    w.tensor(prefix + ".mlp.0.bias", {4 * state});
    w.tensor(prefix + ".mlp.2.weight", {4 * state, state});
    w.tensor(prefix + ".mlp.2.bias", {state});
    layer_norm(w, prefix + ".attn_ln", state);
    attention(w, prefix + ".attn", state);
    if (cross) {
        layer_norm(w, prefix + ".cross_attn_ln", state);
        attention(w, prefix + ".cross_attn", state);
    }
}

// The token ids of the English-only vocabulary that the sure sentence uses.
constexpr int kEndOfText = 50256;
constexpr int kFirstTimestamp = 50363;  // 0.00 s; each next id is 20 ms later
constexpr int kFirstWord = 256;         // " the", the first word of vocabulary()
constexpr int kWords = 6;
constexpr int kSureWords = 24;

// The token the sure decoder predicts after the token at position p of its text: the runtime's
// prompt is the start-of-transcript token alone (an English-only model with timestamps), so
// position 0 answers the first token.
int sure_token_after(int position) {
    if (position == 0) {
        return kFirstTimestamp;
    }
    if (position <= kSureWords) {
        return kFirstWord + (position - 1) % kWords;
    }
    if (position == kSureWords + 1) {
        return kFirstTimestamp + 1500;  // 30.00 s: the window ends with it, whatever the audio
    }
    return kEndOfText;
}

// The decoder's text embedding, random, followed by its position embedding, which at each
// position points so far along the embedding of the token to come that the decoder's blocks
// hardly move it: the final norm leaves that direction, and the output (the text embedding
// again) gives that token a logit far above every other.
void write_sure_decoder_embeddings(ModelWriter& w, int state) {
    const auto s = static_cast<std::size_t>(state);
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(kTextContext));
    std::vector<float> wanted(static_cast<std::size_t>(kVocab) * s, 0.0F);
    std::uniform_real_distribution<float> weight(-0.05F, 0.05F);
    w.tensor_of("decoder.token_embedding.weight", {state, kVocab}, [&](std::size_t i) {
        wanted[i] = weight(w.random());
        return wanted[i];
    });
    constexpr float kReach = 1000.0F;
    w.tensor_of("decoder.positional_embedding", {state, kTextContext}, [&](std::size_t i) {
        const auto token = static_cast<std::size_t>(sure_token_after(static_cast<int>(i / s)));
        return kReach * wanted[token * s + i % s];
    });
}

// Single bytes (so that decoded text holds bytes that are not UTF-8 on their own), a blank, and
// a few words; every other id up to the vocabulary size gets the runtime's own filler name.
std::vector<std::string> vocabulary() {
    std::vector<std::string> words;
    words.emplace_back(" ");
    for (int b = 1; b < 256; ++b) {
        words.emplace_back(1, static_cast<char>(b));
    }
    for (const char* word : {" the", " patient", " reports", " pain", " since", " Monday"}) {
        words.emplace_back(word);
    }
    return words;
}

}  // namespace

void write_tiny_whisper_model(const std::filesystem::path& path, const TinyWhisperShape& shape) {
    if (shape.layers < 1 || shape.state < 1 || shape.heads < 1 || shape.state % shape.heads != 0) {
        throw std::invalid_argument(
            "a whisper model needs layers, and heads that divide the state");
    }
    ModelWriter w(path, shape.seed);
    w.u32(kMagic);
    for (const int h : {kVocab, kAudioContext, shape.state, shape.heads, shape.layers, kTextContext,
                        shape.state, shape.heads, shape.layers, kMels, kTypeF16}) {
        w.i32(h);
    }
    w.i32(kMels);
    w.i32(kFftBins);
    for (int i = 0; i < kMels * kFftBins; ++i) {
        // A band of bins per filter, so every mel channel sees some energy.
        const int band = i % kFftBins;
        const int mel = i / kFftBins;
        w.f32(band >= mel * 2 && band < mel * 2 + 4 ? 0.25F : 0.0F);
    }
    const auto words = vocabulary();
    w.i32(static_cast<std::int32_t>(words.size()));
    for (const auto& word : words) {
        w.u32(static_cast<std::uint32_t>(word.size()));
        w.bytes(word);
    }

    const int s = shape.state;
    w.tensor("encoder.positional_embedding", {s, kAudioContext});
    w.tensor("encoder.conv1.weight", {3, kMels, s});
    w.tensor("encoder.conv1.bias", {1, s});
    w.tensor("encoder.conv2.weight", {3, s, s});
    w.tensor("encoder.conv2.bias", {1, s});
    layer_norm(w, "encoder.ln_post", s);
    for (int l = 0; l < shape.layers; ++l) {
        block(w, "encoder.blocks." + std::to_string(l), s, false);
    }
    if (shape.sure_text) {
        write_sure_decoder_embeddings(w, s);
        // A wider norm makes the chosen token's lead wider still.
        w.tensor_of("decoder.ln.weight", {s}, [](std::size_t) { return 3.0F; });
        w.tensor("decoder.ln.bias", {s});
    } else {
        w.tensor("decoder.positional_embedding", {s, kTextContext});
        w.tensor("decoder.token_embedding.weight", {s, kVocab});
        layer_norm(w, "decoder.ln", s);
    }
    for (int l = 0; l < shape.layers; ++l) {
        block(w, "decoder.blocks." + std::to_string(l), s, true);
    }
    w.finish(path);
}

std::vector<float> generate_audio(double seconds, std::uint32_t seed) {
    const auto count = static_cast<std::size_t>(seconds * 16000.0);
    std::vector<float> samples(count);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.02F, 0.02F);
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double pitch = 180.0 + 40.0 * std::sin(kTwoPi * 0.7 * t);
        const double voice = 0.3 * std::sin(kTwoPi * pitch * t) +
                             0.15 * std::sin(kTwoPi * 2.0 * pitch * t) +
                             0.05 * std::sin(kTwoPi * 3100.0 * t);
        const double envelope = 0.5 + 0.5 * std::sin(kTwoPi * 3.0 * t);
        samples[i] = static_cast<float>(voice * envelope) + noise(random);
    }
    return samples;
}

}  // namespace velmarin::testing
