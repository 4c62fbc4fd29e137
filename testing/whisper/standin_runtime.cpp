// A stand-in for whisper.cpp with ggml linked in, for what the real runtime cannot show here:
// several graphics cards, an opening that fails on one of them, scripted segments and tokens,
// decodes that wait for the abort callback. It exports the functions the server resolves, with
// the runtime's calling conventions, and reads its script from "standin.conf" in the directory
// the server hands to ggml_backend_load_all_from_path. Tests read what it saw through the
// standin_* functions.
//
// Script lines:
//   device <type> <total> <free> <props total> <name>|<description>|<bus id>
//   null_device                      a device slot that answers a null handle
//   fail_open_gpu <n>                opening with graphics on device n fails
//   fail_state                       whisper_init_state answers null
//   decode_result <n>                whisper_full_with_state answers n
//   wait_for_abort                   a decode polls the abort callback until it says stop
//   hold_open                        an opening waits until the test lets it go on
//   eot <id>
//   segment <t0> <t1> <text>         texts take \xNN escapes; "NULL" is a null text
//   token <id> <p> <text>            a token of the last segment
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asr_whisper/whisper_abi.hpp"

namespace abi = velmarin::asr::abi;

namespace {

// One scripted device slot. The handle given to the caller is the address of this element inside
// script.devices, so it holds only until the next script is read.
struct StandinDevice {
    std::int32_t type = 0;
    std::size_t total = 0;
    std::size_t free = 0;
    // Kept apart from total so that ggml_backend_dev_memory and ggml_backend_dev_get_props can
    // answer different totals for the same device.
    std::size_t props_total = 0;
    std::string name;
    std::string description;
    std::string bus_id;
    // The slot still counts in ggml_backend_dev_count, so the devices after it keep their indexes.
    bool null_handle = false;
};

struct Token {
    abi::Token id = 0;
    float p = 0;
    // No value is answered as a null pointer, which a caller can tell from an empty text.
    std::optional<std::string> text;
};

struct Segment {
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
    std::optional<std::string> text;
    std::vector<Token> tokens;
};

// The initial values stand for lines the script leaves out. read_script replaces the whole object,
// so nothing carries over from one load to the next.
struct Script {
    std::vector<StandinDevice> devices;
    // Empty unless scripted, so device 0 can be named and a script without the line fails no
    // opening.
    std::optional<int> fail_open_gpu;
    bool fail_state = false;
    int decode_result = 0;
    bool wait_for_abort = false;
    bool hold_open = false;
    abi::Token eot = 50256;
    std::vector<Segment> segments;
};

// What the callers did. Reading a new script does not reset it, so the counts run on for as long
// as the library stays loaded. The mutex guards the members because openings and decodes can wait
// on one thread while a test asks from another.
struct Seen {
    std::mutex mutex;
    // Shared by held openings, standin_wait_opening and standin_wait_decoding. They wait for
    // different conditions, so each change wakes them all and each checks its own.
    std::condition_variable changed;
    int live_contexts = 0;
    int live_states = 0;
    // Parameter records of both kinds, context and full, given out and not yet freed.
    int live_records = 0;
    // Goes up when a decode starts polling and is not lowered when it ends, so it counts over the
    // whole run.
    int decoding = 0;
    int held_openings = 0;  // openings that have started waiting, over the whole run
    int open_permits = 0;   // openings the test has let go on and none has taken yet
    // One line per opening, in the order they got past hold_open, failed ones included.
    std::string openings;
    std::string last_decode;
};

Script script;
Seen seen;
std::string reply;  // keeps the text a standin_* query answered alive

// Turns script text into the bytes to answer: "\x41b" becomes "Ab". Only a text that is exactly
// "NULL" gives no value.
std::optional<std::string> unescape(const std::string& text) {
    if (text == "NULL") {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound asks for both digits: "\x41" has 4 characters and passes at i = 0 (3 < 4),
        // while "\x4" does not and is copied as it stands. The loop's own step skips the fourth
        // character.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            // Any byte value can be written this way, so a text may hold bytes that are not UTF-8
            // on their own.
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Skips the blanks before the text but keeps those after it. A text that must begin with a space
// therefore writes it as \x20. Nothing left on the line gives an empty text.
std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in >> std::ws, rest);
    return rest;
}

void read_script(const std::string& dir) {
    // Start from the defaults. If the file cannot be opened the loop reads no line, which leaves
    // no devices and no segments. Lines with an unknown first word are passed over.
    script = Script{};
    std::ifstream file(dir + "/standin.conf");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "device") {
            StandinDevice d;
            in >> d.type >> d.total >> d.free >> d.props_total;
            // The names are split at the bars, not at blanks, so "gpu0|Big Card|01:00" gives the
            // description "Big Card". The last field runs to the end of the line, and fields that
            // are missing stay empty.
            std::istringstream names(rest_of(in));
            std::getline(names, d.name, '|');
            std::getline(names, d.description, '|');
            std::getline(names, d.bus_id);
            script.devices.push_back(d);
        } else if (word == "null_device") {
            StandinDevice d;
            d.null_handle = true;
            script.devices.push_back(d);
        } else if (word == "fail_open_gpu") {
            int n = 0;
            in >> n;
            script.fail_open_gpu = n;
        } else if (word == "fail_state") {
            script.fail_state = true;
        } else if (word == "decode_result") {
            in >> script.decode_result;
        } else if (word == "wait_for_abort") {
            script.wait_for_abort = true;
        } else if (word == "hold_open") {
            script.hold_open = true;
        } else if (word == "eot") {
            in >> script.eot;
        } else if (word == "segment") {
            Segment s;
            in >> s.t0 >> s.t1;
            s.text = unescape(rest_of(in));
            script.segments.push_back(s);
        } else if (word == "token") {
            Token t;
            in >> t.id >> t.p;
            t.text = unescape(rest_of(in));
            // Needs an earlier segment line, since back() requires a list that is not empty.
            script.segments.back().tokens.push_back(t);
        }
    }
}

struct Context {
    std::string path;
};
// Holds nothing of a decode: results come from the script, so every state answers the same
// segments.
struct State {
    int unused = 0;
};

// Callers hold seen.mutex, which guards reply too. The pointer holds until the next query replaces
// the text.
const char* answer(std::string text) {
    reply = std::move(text);
    return reply.c_str();
}

}  // namespace

extern "C" {

// ggml backend registry and devices.
void ggml_backend_load_all_from_path(const char* dir) {
    read_script(dir);
}
std::size_t ggml_backend_reg_count() {
    return 1;
}
std::size_t ggml_backend_dev_count() {
    return script.devices.size();
}
abi::Device* ggml_backend_dev_get(std::size_t index) {
    // The bound is checked first, so an index past the end answers null just as a null_device slot
    // does.
    if (index >= script.devices.size() || script.devices[index].null_handle) {
        return nullptr;
    }
    // The caller sees an opaque handle; the device functions below cast it back to StandinDevice.
    return reinterpret_cast<abi::Device*>(&script.devices[index]);
}
#ifndef STANDIN_WITHOUT_DEV_TYPE
// Building with STANDIN_WITHOUT_DEV_TYPE leaves this export out, which gives a library where
// looking it up fails.
std::int32_t ggml_backend_dev_type(abi::Device* device) {
    return reinterpret_cast<StandinDevice*>(device)->type;
}
#endif
const char* ggml_backend_dev_name(abi::Device* device) {
    return reinterpret_cast<StandinDevice*>(device)->name.c_str();
}
const char* ggml_backend_dev_description(abi::Device* device) {
    return reinterpret_cast<StandinDevice*>(device)->description.c_str();
}
void ggml_backend_dev_memory(abi::Device* device, std::size_t* free, std::size_t* total) {
    const auto* d = reinterpret_cast<StandinDevice*>(device);
    *free = d->free;
    *total = d->total;
}
void ggml_backend_dev_get_props(abi::Device* device, abi::DeviceProps* props) {
    const auto* d = reinterpret_cast<StandinDevice*>(device);
    props->name = d->name.c_str();
    props->description = d->description.c_str();
    props->memory_free = d->free;
    props->memory_total = d->props_total;
    props->type = d->type;
    // A script with no bus id is reported as a null pointer, not as an empty text.
    props->device_id = d->bus_id.empty() ? nullptr : d->bus_id.c_str();
}

// whisper.
const char* whisper_version() {
    return "1.9.1-standin";
}
void whisper_log_set(abi::LogCallback, void*) {}

// The record is allocated here and must come back through whisper_free_context_params, which
// deletes it and lowers the count.
abi::ContextParams* whisper_context_default_params_by_ref() {
    std::lock_guard lock(seen.mutex);
    ++seen.live_records;
    // Odd values on purpose of being recognised: a field the caller leaves alone shows in the
    // opening's line, for example as gpu_device=7 or dtw_mem_size=1234.
    return new abi::ContextParams{false, false,        7,   true, abi::AlignmentHeadsPreset::None,
                                  3,     {0, nullptr}, 1234};
}
void whisper_free_context_params(abi::ContextParams* params) {
    std::lock_guard lock(seen.mutex);
    --seen.live_records;
    delete params;
}
// Several defaults here are ones a caller would notice, such as 99 threads, translation and
// printing switched on. whisper_full_with_state records them, so a setting that was not overridden
// shows in last_decode.
abi::FullParams* whisper_full_default_params_by_ref(abi::SamplingStrategy strategy) {
    std::lock_guard lock(seen.mutex);
    ++seen.live_records;
    auto* p = new abi::FullParams{};
    p->strategy = strategy;
    p->n_threads = 99;
    p->translate = true;
    p->print_progress = true;
    p->print_realtime = true;
    p->print_special = true;
    p->print_timestamps = true;
    p->initial_prompt = "default prompt";
    p->detect_language = true;
    p->temperature = 0.25F;
    p->suppress_blank = true;
    p->beam_search.beam_size = strategy == abi::SamplingStrategy::BeamSearch ? 5 : -1;
    return p;
}
void whisper_free_params(abi::FullParams* params) {
    std::lock_guard lock(seen.mutex);
    --seen.live_records;
    delete params;
}

// Opens in a fixed order: wait if held, record the line, then fail or hand out a context. A held
// opening is thus missing from standin_openings until it goes on.
abi::Context* whisper_init_from_file_with_params_no_state(const char* path,
                                                          abi::ContextParams params) {
    std::unique_lock lock(seen.mutex);
    if (script.hold_open) {
        ++seen.held_openings;
        seen.changed.notify_all();
        // The wait releases the mutex, so the test can still query and grant permits. A permit
        // granted before the opening arrives is kept, and the opening then passes at once.
        seen.changed.wait(lock, [] { return seen.open_permits > 0; });
        // Each opening uses up one permit: with two waiting and one granted, the second finds 0
        // and waits on.
        --seen.open_permits;
    }
    std::ostringstream line;
    line << path << " use_gpu=" << params.use_gpu << " flash_attn=" << params.flash_attn
         << " gpu_device=" << params.gpu_device << " dtw_mem_size=" << params.dtw_mem_size << "\n";
    seen.openings += line.str();
    // An empty fail_open_gpu equals no device number. An opening without graphics succeeds even
    // with the failing device's number, so a caller can fall back to it.
    if (params.use_gpu && script.fail_open_gpu == params.gpu_device) {
        return nullptr;
    }
    ++seen.live_contexts;
    return reinterpret_cast<abi::Context*>(new Context{path});
}
void whisper_free(abi::Context* context) {
    std::lock_guard lock(seen.mutex);
    --seen.live_contexts;
    delete reinterpret_cast<Context*>(context);
}
abi::State* whisper_init_state(abi::Context*) {
    std::lock_guard lock(seen.mutex);
    if (script.fail_state) {
        return nullptr;
    }
    ++seen.live_states;
    return reinterpret_cast<abi::State*>(new State{});
}
void whisper_free_state(abi::State* state) {
    std::lock_guard lock(seen.mutex);
    --seen.live_states;
    delete reinterpret_cast<State*>(state);
}

// Records the parameters, then refuses a missing abort callback, then waits or answers the
// scripted result.
int whisper_full_with_state(abi::Context*, abi::State*, abi::FullParams p, const float* samples,
                            int n_samples) {
    {
        // The lock covers the recording only. Held during the polling below, it would block the
        // test's queries.
        std::lock_guard lock(seen.mutex);
        std::ostringstream line;
        line << "strategy=" << static_cast<int>(p.strategy) << " n_threads=" << p.n_threads
             << " n_max_text_ctx=" << p.n_max_text_ctx << " translate=" << p.translate
             << " no_timestamps=" << p.no_timestamps << " print=" << p.print_special
             << p.print_progress << p.print_realtime << p.print_timestamps
             << " prompt=" << (p.initial_prompt ? p.initial_prompt : "(null)")
             << " language=" << (p.language ? p.language : "(null)")
             << " detect_language=" << p.detect_language << " entropy=" << p.entropy_thold
             << " beam_size=" << p.beam_search.beam_size << " temperature=" << p.temperature
             << " suppress_blank=" << p.suppress_blank << " samples=" << n_samples
             << " first=" << (n_samples > 0 ? samples[0] : 0.0F);
        seen.last_decode = line.str();
    }
    // Checked whatever the script says, so a caller that forgets the callback gets a failure even
    // from a plain decode.
    if (p.abort_callback == nullptr) {
        return -100;
    }
    if (script.wait_for_abort) {
        {
            std::lock_guard lock(seen.mutex);
            ++seen.decoding;
        }
        seen.changed.notify_all();
        // Runs until the callback answers true; nothing else ends this decode.
        while (!p.abort_callback(p.abort_callback_user_data)) {
            std::this_thread::yield();
        }
        return -6;
    }
    return script.decode_result;
}

int whisper_full_n_segments_from_state(abi::State*) {
    return static_cast<int>(script.segments.size());
}
const char* whisper_full_get_segment_text_from_state(abi::State*, int i) {
    // at() throws on an index out of range. A negative index becomes a huge one through the cast
    // and throws as well.
    const auto& text = script.segments.at(static_cast<std::size_t>(i)).text;
    // The pointer leads into the script and holds until the next script is read.
    return text ? text->c_str() : nullptr;
}
std::int64_t whisper_full_get_segment_t0_from_state(abi::State*, int i) {
    return script.segments.at(static_cast<std::size_t>(i)).t0;
}
std::int64_t whisper_full_get_segment_t1_from_state(abi::State*, int i) {
    return script.segments.at(static_cast<std::size_t>(i)).t1;
}
int whisper_full_n_tokens_from_state(abi::State*, int i) {
    return static_cast<int>(script.segments.at(static_cast<std::size_t>(i)).tokens.size());
}
const char* whisper_full_get_token_text_from_state(abi::Context*, abi::State*, int i, int j) {
    const auto& text =
        script.segments.at(static_cast<std::size_t>(i)).tokens.at(static_cast<std::size_t>(j)).text;
    return text ? text->c_str() : nullptr;
}
float whisper_full_get_token_p_from_state(abi::State*, int i, int j) {
    return script.segments.at(static_cast<std::size_t>(i)).tokens.at(static_cast<std::size_t>(j)).p;
}
abi::Token whisper_full_get_token_id_from_state(abi::State*, int i, int j) {
    return script.segments.at(static_cast<std::size_t>(i))
        .tokens.at(static_cast<std::size_t>(j))
        .id;
}
#ifndef STANDIN_WITHOUT_EOT
// Building with STANDIN_WITHOUT_EOT leaves this export out in the same way.
abi::Token whisper_token_eot(abi::Context*) {
    return script.eot;
}
#endif

// What the stand-in saw, for the tests.
int standin_live_contexts() {
    std::lock_guard lock(seen.mutex);
    return seen.live_contexts;
}
int standin_live_states() {
    std::lock_guard lock(seen.mutex);
    return seen.live_states;
}
int standin_live_records() {
    std::lock_guard lock(seen.mutex);
    return seen.live_records;
}
const char* standin_openings() {
    std::lock_guard lock(seen.mutex);
    return answer(seen.openings);
}
const char* standin_last_decode() {
    std::lock_guard lock(seen.mutex);
    return answer(seen.last_decode);
}
// Waits until that many decodes have started waiting for the abort callback, at most `limit_ms`;
// whether they had.
int standin_wait_decoding(int count, int limit_ms) {
    // Answers at once if the count was already reached, and 0 if the limit passes first. The count
    // covers the whole run, so a later wait must ask for the earlier decodes plus its own.
    std::unique_lock lock(seen.mutex);
    return seen.changed.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [&] { return seen.decoding >= count; })
               ? 1
               : 0;
}

// Waits until that many openings have started waiting (hold_open), at most `limit_ms`; whether
// they had.
int standin_wait_opening(int count, int limit_ms) {
    std::unique_lock lock(seen.mutex);
    return seen.changed.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [&] { return seen.held_openings >= count; })
               ? 1
               : 0;
}
// Lets that many waiting or later openings go on (hold_open).
void standin_let_open(int count) {
    {
        std::lock_guard lock(seen.mutex);
        seen.open_permits += count;
    }
    // Waking just one thread could reach a waiter in standin_wait_decoding and leave the opening
    // asleep.
    seen.changed.notify_all();
}

}  // extern "C"
