#pragma once

#include <cstddef>
#include <cstdint>

// Our declarations of the speech runtime's types and functions, for the release the server is
// built against (whisper.cpp 1.9.1, ggml 0.15.1). The server never includes the runtime's
// headers: it resolves every function by name at run time. The two parameter records cross by
// value, so their layouts must match the release exactly; a test compares them with its header.
namespace velmarin::asr::abi {

struct Context;   // the runtime's opened model
struct State;     // one decode's working state
struct Device;    // a ggml compute device
struct Registry;  // a ggml backend registration, one per loaded backend module
struct GrammarElement;
struct TokenData;

using Token = std::int32_t;

enum class SamplingStrategy : int { Greedy = 0, BeamSearch = 1 };
enum class AlignmentHeadsPreset : int { None = 0 };
enum class LogLevel : int { None = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Cont = 5 };

using LogCallback = void (*)(LogLevel level, const char* text, void* user_data);
using AbortCallback = bool (*)(void* user_data);
using NewSegmentCallback = void (*)(Context*, State*, int n_new, void* user_data);
using ProgressCallback = void (*)(Context*, State*, int progress, void* user_data);
using EncoderBeginCallback = bool (*)(Context*, State*, void* user_data);
using LogitsFilterCallback = void (*)(Context*, State*, const TokenData* tokens, int n_tokens,
                                      float* logits, void* user_data);

struct AlignmentHead {
    int n_text_layer;
    int n_head;
};

struct AlignmentHeads {
    std::size_t n_heads;
    const AlignmentHead* heads;
};

// whisper_context_params
struct ContextParams {
    bool use_gpu;
    bool flash_attn;
    int gpu_device;
    bool dtw_token_timestamps;
    AlignmentHeadsPreset dtw_aheads_preset;
    int dtw_n_top;
    AlignmentHeads dtw_aheads;
    std::size_t dtw_mem_size;
};

struct VadParams {
    float threshold;
    int min_speech_duration_ms;
    int min_silence_duration_ms;
    float max_speech_duration_s;
    int speech_pad_ms;
    float samples_overlap;
};

// whisper_full_params
struct FullParams {
    SamplingStrategy strategy;
    int n_threads;
    int n_max_text_ctx;
    int offset_ms;
    int duration_ms;

    bool translate;
    bool no_context;
    bool no_timestamps;
    bool single_segment;
    bool print_special;
    bool print_progress;
    bool print_realtime;
    bool print_timestamps;

    bool token_timestamps;
    float thold_pt;
    float thold_ptsum;
    int max_len;
    bool split_on_word;
    int max_tokens;

    bool debug_mode;
    int audio_ctx;

    bool tdrz_enable;

    const char* suppress_regex;

    const char* initial_prompt;
    bool carry_initial_prompt;
    const Token* prompt_tokens;
    int prompt_n_tokens;

    const char* language;
    bool detect_language;

    bool suppress_blank;
    bool suppress_nst;

    float temperature;
    float max_initial_ts;
    float length_penalty;

    float temperature_inc;
    float entropy_thold;
    float logprob_thold;
    float no_speech_thold;

    struct {
        int best_of;
    } greedy;

    struct {
        int beam_size;
        float patience;
    } beam_search;

    NewSegmentCallback new_segment_callback;
    void* new_segment_callback_user_data;

    ProgressCallback progress_callback;
    void* progress_callback_user_data;

    EncoderBeginCallback encoder_begin_callback;
    void* encoder_begin_callback_user_data;

    AbortCallback abort_callback;
    void* abort_callback_user_data;

    LogitsFilterCallback logits_filter_callback;
    void* logits_filter_callback_user_data;

    const GrammarElement** grammar_rules;
    std::size_t n_grammar_rules;
    std::size_t i_start_rule;
    float grammar_penalty;

    bool vad;
    const char* vad_model_path;

    VadParams vad_params;
};

// The runtime's device types (ggml_backend_dev_type).
inline constexpr std::uint32_t kDeviceProcessor = 0;
inline constexpr std::uint32_t kDeviceGraphics = 1;
inline constexpr std::uint32_t kDeviceIntegrated = 2;

// ggml_backend_dev_props, as far as the server reads it; the runtime fills more after it.
struct DeviceProps {
    const char* name;
    const char* description;
    std::size_t memory_free;
    std::size_t memory_total;
    std::int32_t type;
    const char* device_id;
};

// ggml_backend_feature: one entry of a backend's list of features ("AVX2", "1"); the list ends
// with a null name.
struct BackendFeature {
    const char* name;
    const char* value;
};

// The functions, by the names the runtime exports.
using BackendLoadAllFromPath = void (*)(const char* dir);
using BackendRegCount = std::size_t (*)();
using BackendDevCount = std::size_t (*)();
using BackendDevGet = Device* (*)(std::size_t index);
using BackendDevType = std::int32_t (*)(Device*);
using BackendDevName = const char* (*)(Device*);
using BackendDevDescription = const char* (*)(Device*);
using BackendDevMemory = void (*)(Device*, std::size_t* free, std::size_t* total);
using BackendDevGetProps = void (*)(Device*, void* props);
using BackendRegGet = Registry* (*)(std::size_t index);
using BackendRegName = const char* (*)(Registry*);
using BackendRegGetProcAddress = void* (*)(Registry*, const char* name);
// What ggml_backend_reg_get_proc_address answers for "ggml_backend_get_features".
using BackendGetFeatures = BackendFeature* (*)(Registry*);

using Version = const char* (*)();
using LogSet = void (*)(LogCallback, void* user_data);
using ContextDefaultParamsByRef = ContextParams* (*)();
using FreeContextParams = void (*)(ContextParams*);
using FullDefaultParamsByRef = FullParams* (*)(SamplingStrategy);
using FreeParams = void (*)(FullParams*);
using InitFromFileWithParams = Context* (*)(const char* path, ContextParams params);
using InitState = State* (*)(Context*);
using FreeState = void (*)(State*);
using Free = void (*)(Context*);
using FullWithState = int (*)(Context*, State*, FullParams params, const float* samples,
                              int n_samples);
using FullNSegmentsFromState = int (*)(State*);
using FullGetSegmentTextFromState = const char* (*)(State*, int segment);
using FullGetSegmentT0FromState = std::int64_t (*)(State*, int segment);
using FullGetSegmentT1FromState = std::int64_t (*)(State*, int segment);
using FullNTokensFromState = int (*)(State*, int segment);
using FullGetTokenTextFromState = const char* (*)(Context*, State*, int segment, int token);
using FullGetTokenPFromState = float (*)(State*, int segment, int token);
using FullGetTokenIdFromState = Token (*)(State*, int segment, int token);
using TokenEot = Token (*)(Context*);

}  // namespace velmarin::asr::abi
