// A libwhisper.so that hands every call to the real whisper.cpp library and watches the abort
// callback on the way: tests learn when a real decode is under way, and what the runtime
// answered, so that they can cancel it mid-way and see the runtime stop. It also counts the
// working states made and freed, says which state each decode ran on, and can answer one decode
// with a failure of its own instead of the runtime's. The real library's path
// is in the file "real-whisper" beside this one. In a process started with
// VELMARIN_TEST_SHIM_REPORT set (a server under test), it also says on standard error when each
// decode begins and what the runtime answered, for the test reading that process's console. With
// VELMARIN_TEST_SHIM_HOLD naming a file, every decode waits before it begins while that file
// exists (or until it is stopped): a test holds a lane taken for as long as it needs, whatever
// the machine's pace.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "asr_whisper/whisper_abi.hpp"

namespace abi = velmarin::asr::abi;

namespace {

void* real_library() {
    static void* handle = [] {
        Dl_info self{};
        dladdr(reinterpret_cast<void*>(&real_library), &self);
        std::ifstream file(std::filesystem::path(self.dli_fname).parent_path() / "real-whisper");
        std::string path;
        std::getline(file, path);
        void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (h == nullptr) {
            std::abort();
        }
        return h;
    }();
    return handle;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(real_library(), name));
}

struct Watch {
    std::mutex mutex;
    std::condition_variable polled;
    int polls = 0;
    int last_result = 1;
    int running = 0;       // decodes inside the real whisper_full_with_state now
    int last_threads = 0;  // the n_threads the last decode to start was given
    int states_made = 0;
    int states_live = 0;
    const void* last_state = nullptr;  // the state the last decode ran on
    int fail_next = 0;                 // when not 0, what the next decode answers
};
Watch watch;

struct Wrapped {
    abi::AbortCallback callback;
    void* user_data;
};

bool watched_abort(void* user_data) {
    {
        std::lock_guard lock(watch.mutex);
        ++watch.polls;
    }
    watch.polled.notify_all();
    const auto* w = static_cast<Wrapped*>(user_data);
    return w->callback != nullptr && w->callback(w->user_data);
}

// Waits while the file a test named for holding decodes back exists, or until the decode is
// stopped.
void held_back(const Wrapped& wrapped) {
    static const char* hold = std::getenv("VELMARIN_TEST_SHIM_HOLD");
    while (hold != nullptr && std::filesystem::exists(hold) &&
           !(wrapped.callback != nullptr && wrapped.callback(wrapped.user_data))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool reporting() {
    static const bool on = std::getenv("VELMARIN_TEST_SHIM_REPORT") != nullptr;
    return on;
}

}  // namespace

extern "C" {

const char* whisper_version() {
    return real<abi::Version>("whisper_version")();
}
void whisper_log_set(abi::LogCallback callback, void* user_data) {
    real<abi::LogSet>("whisper_log_set")(callback, user_data);
}
abi::ContextParams* whisper_context_default_params_by_ref() {
    return real<abi::ContextDefaultParamsByRef>("whisper_context_default_params_by_ref")();
}
void whisper_free_context_params(abi::ContextParams* p) {
    real<abi::FreeContextParams>("whisper_free_context_params")(p);
}
abi::FullParams* whisper_full_default_params_by_ref(abi::SamplingStrategy strategy) {
    return real<abi::FullDefaultParamsByRef>("whisper_full_default_params_by_ref")(strategy);
}
void whisper_free_params(abi::FullParams* p) {
    real<abi::FreeParams>("whisper_free_params")(p);
}
abi::Context* whisper_init_from_file_with_params_no_state(const char* path, abi::ContextParams p) {
    return real<abi::InitFromFileWithParams>("whisper_init_from_file_with_params_no_state")(path,
                                                                                            p);
}
abi::State* whisper_init_state(abi::Context* c) {
    abi::State* s = real<abi::InitState>("whisper_init_state")(c);
    if (s != nullptr) {
        std::lock_guard lock(watch.mutex);
        ++watch.states_made;
        ++watch.states_live;
    }
    return s;
}
void whisper_free_state(abi::State* s) {
    real<abi::FreeState>("whisper_free_state")(s);
    std::lock_guard lock(watch.mutex);
    --watch.states_live;
}
void whisper_free(abi::Context* c) {
    real<abi::Free>("whisper_free")(c);
}
int whisper_full_with_state(abi::Context* c, abi::State* s, abi::FullParams p, const float* samples,
                            int n_samples) {
    Wrapped wrapped{p.abort_callback, p.abort_callback_user_data};
    p.abort_callback = watched_abort;
    p.abort_callback_user_data = &wrapped;
    held_back(wrapped);
    {
        std::lock_guard lock(watch.mutex);
        watch.last_state = s;
        if (watch.fail_next != 0) {
            watch.last_result = std::exchange(watch.fail_next, 0);
            return watch.last_result;
        }
        ++watch.running;
        watch.last_threads = p.n_threads;
    }
    watch.polled.notify_all();
    if (reporting()) {
        std::fprintf(stderr, "shim: decode began samples=%d\n", n_samples);
    }
    const int result =
        real<abi::FullWithState>("whisper_full_with_state")(c, s, p, samples, n_samples);
    if (reporting()) {
        std::fprintf(stderr, "shim: decode ended result=%d\n", result);
    }
    std::lock_guard lock(watch.mutex);
    --watch.running;
    watch.last_result = result;
    return result;
}
int whisper_full_n_segments_from_state(abi::State* s) {
    return real<abi::FullNSegmentsFromState>("whisper_full_n_segments_from_state")(s);
}
const char* whisper_full_get_segment_text_from_state(abi::State* s, int i) {
    return real<abi::FullGetSegmentTextFromState>("whisper_full_get_segment_text_from_state")(s, i);
}
std::int64_t whisper_full_get_segment_t0_from_state(abi::State* s, int i) {
    return real<abi::FullGetSegmentT0FromState>("whisper_full_get_segment_t0_from_state")(s, i);
}
std::int64_t whisper_full_get_segment_t1_from_state(abi::State* s, int i) {
    return real<abi::FullGetSegmentT1FromState>("whisper_full_get_segment_t1_from_state")(s, i);
}
int whisper_full_n_tokens_from_state(abi::State* s, int i) {
    return real<abi::FullNTokensFromState>("whisper_full_n_tokens_from_state")(s, i);
}
const char* whisper_full_get_token_text_from_state(abi::Context* c, abi::State* s, int i, int j) {
    return real<abi::FullGetTokenTextFromState>("whisper_full_get_token_text_from_state")(c, s, i,
                                                                                          j);
}
float whisper_full_get_token_p_from_state(abi::State* s, int i, int j) {
    return real<abi::FullGetTokenPFromState>("whisper_full_get_token_p_from_state")(s, i, j);
}
abi::Token whisper_full_get_token_id_from_state(abi::State* s, int i, int j) {
    return real<abi::FullGetTokenIdFromState>("whisper_full_get_token_id_from_state")(s, i, j);
}
abi::Token whisper_token_eot(abi::Context* c) {
    return real<abi::TokenEot>("whisper_token_eot")(c);
}

// Waits until the runtime has polled the abort callback at least that many times in all, at most
// `limit_ms`; whether it had.
int shim_wait_polls(int count, int limit_ms) {
    std::unique_lock lock(watch.mutex);
    return watch.polled.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [&] { return watch.polls >= count; })
               ? 1
               : 0;
}
int shim_polls() {
    std::lock_guard lock(watch.mutex);
    return watch.polls;
}
// Waits until at least that many decodes are inside the real runtime at once, at most `limit_ms`;
// whether they were.
int shim_wait_running(int count, int limit_ms) {
    std::unique_lock lock(watch.mutex);
    return watch.polled.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [&] { return watch.running >= count; })
               ? 1
               : 0;
}

// The thread count the last decode to start was given.
int shim_last_threads() {
    std::lock_guard lock(watch.mutex);
    return watch.last_threads;
}

// The working states made so far, those not freed yet, and the one the last decode ran on.
int shim_states_made() {
    std::lock_guard lock(watch.mutex);
    return watch.states_made;
}
int shim_states_live() {
    std::lock_guard lock(watch.mutex);
    return watch.states_live;
}
const void* shim_last_state() {
    std::lock_guard lock(watch.mutex);
    return watch.last_state;
}

// The next decode answers `result` at once, without the runtime.
void shim_fail_next(int result) {
    std::lock_guard lock(watch.mutex);
    watch.fail_next = result;
}

// What the real whisper_full_with_state answered last.
int shim_last_result() {
    std::lock_guard lock(watch.mutex);
    return watch.last_result;
}

}  // extern "C"
