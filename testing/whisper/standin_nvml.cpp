// A stand-in for the NVIDIA management library (libnvidia-ml.so.1) with one card, for the
// probe's success path and its failures. Tests set it up through standin_nvml_set.
#include <cstring>
#include <string>

namespace {

constexpr int kSuccess = 0;
constexpr int kUninitialised = 1;
constexpr int kInvalidArgument = 2;
constexpr int kInsufficientSize = 7;
constexpr int kVersionMismatch = 25;
// The struct version sits in the top byte and the struct's size below it: 2 * 16777216 + 40 =
// 33554472. The 40 must stay equal to sizeof(MemoryV2).
constexpr unsigned int kMemoryV2Version = (2U << 24U) | 40U;

// Field order and widths are the binary interface with the caller. On 64-bit platforms 4 bytes of
// padding follow `version`, so 4 + 4 + 4 * 8 = 40.
struct MemoryV2 {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};

std::string card_name = "Stand-in GeForce";
unsigned long long card_total = 8ULL << 30U;
int failing_step = 0;  // 1 init, 2 handle, 3 name, 4 memory
bool initialised = false;
int shutdowns = 0;

int step(int n) {
    return failing_step == n ? kInvalidArgument : kSuccess;
}

}  // namespace

extern "C" {

int nvmlInit_v2() {
    if (failing_step == 1) {
        return kUninitialised;
    }
    initialised = true;
    return kSuccess;
}
int nvmlShutdown() {
    initialised = false;
    ++shutdowns;
    return kSuccess;
}
// The handle is just a non-null address; the calls that take one ignore it, as there is a single
// card.
int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    if (!initialised) {
        return kUninitialised;
    }
    if (index != 0) {
        return kInvalidArgument;
    }
    *device = &card_total;
    return step(2);
}
int nvmlDeviceGetName(void*, char* name, unsigned int length) {
    // The terminator needs room too: the 16 characters of the default name take a length of at
    // least 17.
    if (card_name.size() + 1 > length) {
        return kInsufficientSize;
    }
    std::memcpy(name, card_name.c_str(), card_name.size() + 1);
    return step(3);
}
int nvmlDeviceGetMemoryInfo_v2(void*, MemoryV2* memory) {
    if (memory->version != kMemoryV2Version) {
        return kVersionMismatch;
    }
    memory->total = card_total;
    memory->free = card_total / 2;
    // Taken by subtraction so that free and used add up to an odd total as well: 7 gives 3 and 4.
    memory->used = card_total - memory->free;
    return step(4);
}

// Leaves the initialised state and the shutdown count alone, so both carry over from one setup to
// the next.
void standin_nvml_set(const char* name, unsigned long long total, int fail_at) {
    card_name = name;
    card_total = total;
    failing_step = fail_at;
}
int standin_nvml_shutdowns() {
    return shutdowns;
}

}  // extern "C"
