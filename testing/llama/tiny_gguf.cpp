#include "tiny_gguf.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarin::testing {

namespace {

constexpr std::uint32_t kEmbedding = 64;
constexpr std::uint32_t kFeedForward = 128;
constexpr std::uint32_t kHeads = 4;
constexpr std::uint32_t kAlignment = 32;

// Value types of the format.
enum : std::uint32_t { kU32 = 4, kI32 = 5, kF32 = 6, kString = 8, kArray = 9 };

class Writer {
  public:
    void u32(std::uint32_t value) { raw(&value, sizeof value); }
    void u64(std::uint64_t value) { raw(&value, sizeof value); }
    void i32(std::int32_t value) { raw(&value, sizeof value); }
    void f32(float value) { raw(&value, sizeof value); }
    void text(const std::string& value) {
        u64(value.size());
        raw(value.data(), value.size());
    }
    void raw(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        out_.insert(out_.end(), bytes, bytes + size);
    }
    void pad() {
        while (out_.size() % kAlignment != 0) {
            out_.push_back(0);
        }
    }
    std::size_t size() const { return out_.size(); }
    const std::vector<char>& bytes() const { return out_; }

    void key_u32(const std::string& key, std::uint32_t value) {
        ++keys;
        text(key);
        u32(kU32);
        u32(value);
    }
    void key_f32(const std::string& key, float value) {
        ++keys;
        text(key);
        u32(kF32);
        f32(value);
    }
    void key_text(const std::string& key, const std::string& value) {
        ++keys;
        text(key);
        u32(kString);
        text(value);
    }
    void key_array(const std::string& key, std::uint32_t type, std::uint64_t count) {
        ++keys;
        text(key);
        u32(kArray);
        u32(type);
        u64(count);
    }

    std::uint64_t keys = 0;

  private:
    std::vector<char> out_;
};

struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // innermost first
    bool ones = false;                // norm weights
};

// Every token's embedding carries 1 in its first component, which the normalisations keep large
// through the one block; the end-of-answer token's output row weighs it, so a sampled answer
// ends after some twenty tokens on average instead of filling the context.
constexpr float kCarrier = 1.0F;
constexpr float kEndWeight = 0.15F;
constexpr std::uint64_t kEndToken = 4;

std::vector<std::string> vocabulary() {
    std::vector<std::string> tokens{"<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>"};
    for (int byte = 0; byte < 256; ++byte) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        tokens.emplace_back(name);
    }
    return tokens;
}

constexpr const char* kChatTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
    "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}"
    "{{ '<|im_start|>assistant\\n' }}{% endif %}";

}  // namespace

void write_tiny_gguf(const std::filesystem::path& path) {
    const auto tokens = vocabulary();
    const std::uint64_t vocab = tokens.size();
    const std::vector<Tensor> tensors{
        {"token_embd.weight", {kEmbedding, vocab}},
        {"output_norm.weight", {kEmbedding}, true},
        {"output.weight", {kEmbedding, vocab}},
        {"blk.0.attn_norm.weight", {kEmbedding}, true},
        {"blk.0.attn_q.weight", {kEmbedding, kEmbedding}},
        {"blk.0.attn_k.weight", {kEmbedding, kEmbedding}},
        {"blk.0.attn_v.weight", {kEmbedding, kEmbedding}},
        {"blk.0.attn_output.weight", {kEmbedding, kEmbedding}},
        {"blk.0.ffn_norm.weight", {kEmbedding}, true},
        {"blk.0.ffn_gate.weight", {kEmbedding, kFeedForward}},
        {"blk.0.ffn_down.weight", {kFeedForward, kEmbedding}},
        {"blk.0.ffn_up.weight", {kEmbedding, kFeedForward}},
    };

    Writer w;  // the key-value pairs, then the tensor infos and data
    w.key_text("general.architecture", "llama");
    w.key_text("general.name", "velmarin tiny instruct");
    w.key_u32("llama.context_length", 16384);
    w.key_u32("llama.embedding_length", kEmbedding);
    w.key_u32("llama.block_count", 1);
    w.key_u32("llama.feed_forward_length", kFeedForward);
    w.key_u32("llama.attention.head_count", kHeads);
    w.key_u32("llama.attention.head_count_kv", kHeads);
    w.key_f32("llama.attention.layer_norm_rms_epsilon", 1e-5F);
    w.key_u32("llama.rope.dimension_count", kEmbedding / kHeads);
    w.key_text("tokenizer.ggml.model", "llama");
    w.key_array("tokenizer.ggml.tokens", kString, vocab);
    for (const auto& token : tokens) {
        w.text(token);
    }
    w.key_array("tokenizer.ggml.scores", kF32, vocab);
    for (std::uint64_t i = 0; i < vocab; ++i) {
        w.f32(0.0F);
    }
    w.key_array("tokenizer.ggml.token_type", kI32, vocab);
    for (std::uint64_t i = 0; i < vocab; ++i) {
        // unknown, control for the specials, byte for the rest
        w.i32(i == 0 ? 2 : i < 5 ? 3 : 6);
    }
    w.key_u32("tokenizer.ggml.bos_token_id", 1);
    w.key_u32("tokenizer.ggml.eos_token_id", kEndToken);
    w.key_u32("tokenizer.ggml.unknown_token_id", 0);
    w.key_text("tokenizer.chat_template", kChatTemplate);

    std::uint64_t offset = 0;
    for (const auto& tensor : tensors) {
        w.text(tensor.name);
        w.u32(static_cast<std::uint32_t>(tensor.dims.size()));
        std::uint64_t count = 1;
        for (auto dim : tensor.dims) {
            w.u64(dim);
            count *= dim;
        }
        w.u32(0);  // f32
        w.u64(offset);
        offset += (count * 4 + kAlignment - 1) / kAlignment * kAlignment;
    }
    Writer head;
    head.raw("GGUF", 4);
    head.u32(3);  // version
    head.u64(tensors.size());
    head.u64(w.keys);
    head.raw(w.bytes().data(), w.size());
    head.pad();  // the data starts aligned
    w = std::move(head);

    std::mt19937 random(20260101);
    std::uniform_real_distribution<float> weight(-0.05F, 0.05F);
    for (const auto& tensor : tensors) {
        std::uint64_t count = 1;
        for (auto dim : tensor.dims) {
            count *= dim;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            float value = tensor.ones ? 1.0F : weight(random);
            if (tensor.name == "token_embd.weight" && i % kEmbedding == 0) {
                value = kCarrier;
            }
            if (tensor.name == "output.weight" && i == kEndToken * kEmbedding) {
                value = kEndWeight;
            }
            w.f32(value);
        }
        w.pad();
    }

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(w.bytes().data(), static_cast<std::streamsize>(w.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace velmarin::testing
