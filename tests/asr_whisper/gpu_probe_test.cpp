#include "asr_whisper/gpu_probe.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace velmarin::asr {
namespace {

// The stand-in, held open so that the probe's own open finds the same set-up.
class Nvml : public ::testing::Test {
  protected:
    Nvml() {
        std::filesystem::copy_file(VELMARIN_STANDIN_NVML, dir_.path() / "libnvidia-ml.so.1");
        handle_ = dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // Runs before dir_ is destroyed, so the library is closed while its directory object still
    // exists.
    ~Nvml() override { dlclose(handle_); }

    std::filesystem::path path() const { return dir_.path() / "libnvidia-ml.so.1"; }
    void set(const char* name, unsigned long long total, int fail_at) {
        reinterpret_cast<void (*)(const char*, unsigned long long, int)>(
            dlsym(handle_, "standin_nvml_set"))(name, total, fail_at);
    }
    int shutdowns() {
        return reinterpret_cast<int (*)()>(dlsym(handle_, "standin_nvml_shutdowns"))();
    }

    test::TempDir dir_;
    void* handle_ = nullptr;
};

TEST_F(Nvml, ReadsTheFirstCardsNameAndMemory) {
    ASSERT_NE(handle_, nullptr);
    set("NVIDIA GeForce RTX 4090", 25757220864ULL, 0);
    // The total is 24564 MiB, too large for 32 bits, so a truncated size would fail here.
    EXPECT_EQ(probe_gpu_with(path()), (GpuProbe{"NVIDIA GeForce RTX 4090", 25757220864ULL}));
    EXPECT_EQ(shutdowns(), 1);
}

struct Refusal {
    const char* name;
    int fail_at;
    int shutdowns;  // once initialised, the library is always shut down
};

class NvmlRefusals : public Nvml, public ::testing::WithParamInterface<Refusal> {};

TEST_P(NvmlRefusals, AnswerNothing) {
    set(GetParam().name, 1ULL << 30U, GetParam().fail_at);
    EXPECT_EQ(probe_gpu_with(path()), std::nullopt);
    EXPECT_EQ(shutdowns(), GetParam().shutdowns);
}

// Failing at 1 expects no shutdown, at 2 to 4 one. The last two fail at no step, so the name alone
// must cause the refusal; \xFF is never valid in UTF-8.
INSTANTIATE_TEST_SUITE_P(Steps, NvmlRefusals,
                         ::testing::Values(Refusal{"card", 1, 0}, Refusal{"card", 2, 1},
                                           Refusal{"card", 3, 1}, Refusal{"card", 4, 1},
                                           Refusal{"bad \xFF name", 0, 1},
                                           Refusal{"a name longer than the ninety-six bytes the "
                                                   "probe hands over for it, which the library "
                                                   "refuses to cut short",
                                                   0, 1}));

TEST(GpuProbe, AMachineWithoutTheLibraryHasNoCard) {
    // An installed library could let probe_gpu() find a real card.
    if (void* present = dlopen("libnvidia-ml.so.1", RTLD_LAZY)) {
        dlclose(present);
        GTEST_SKIP() << "this machine has the NVIDIA management library";
    }
    EXPECT_EQ(probe_gpu(), std::nullopt);
    test::TempDir dir;
    EXPECT_EQ(probe_gpu_with(dir.path() / "libnvidia-ml.so.1"), std::nullopt);
}

}  // namespace
}  // namespace velmarin::asr
