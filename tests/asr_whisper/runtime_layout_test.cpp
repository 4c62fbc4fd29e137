/*
 * Checks where builds of a native library are looked for below a root directory, and in what order
 * they are answered. Each tree is laid out on disk in a temporary directory and the search result
 * is compared as an ordered list, so a right set in the wrong order fails. Plain tests cover a
 * missing root, another runtime's names and the small naming helpers.
 */
#include "asr_whisper/runtime_layout.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace velmarin::asr {
namespace {

// One directory layout and its expected answer. Entries of the first three lists are directories
// relative to the root, and the test adds the libwhisper.so component itself.
struct Tree {
    std::string name;
    std::vector<std::string> markers;     // files named libwhisper.so
    std::vector<std::string> dirs_named;  // directories named libwhisper.so
    std::vector<std::string> links;       // symbolic links named libwhisper.so to a real file
    std::vector<std::string> expected;    // below the root; "." is the root itself
};

void PrintTo(const Tree& tree, std::ostream* out) {
    *out << tree.name;
}

class NativeRuntimeDirs : public ::testing::TestWithParam<Tree> {};

TEST_P(NativeRuntimeDirs, FindsTheBuildsInSearchOrder) {
    const Tree& tree = GetParam();
    test::TempDir tmp;
    // One level below the temporary directory, so the links' real file can lie outside the
    // searched root.
    const auto root = tmp.path() / "native";
    std::filesystem::create_directories(root);
    for (const auto& m : tree.markers) {
        test::write_file(root / m / "libwhisper.so", "");
    }
    for (const auto& d : tree.dirs_named) {
        std::filesystem::create_directories(root / d / "libwhisper.so");
    }
    // The link's target has another file name, so a build is found through the link's own name and
    // not the target's.
    test::write_file(tmp.path() / "elsewhere" / "libwhisper.so.1", "");
    for (const auto& l : tree.links) {
        std::filesystem::create_directories(root / l);
        std::filesystem::create_symlink(tmp.path() / "elsewhere" / "libwhisper.so.1",
                                        root / l / "libwhisper.so");
    }

    std::vector<std::filesystem::path> expected;
    for (const auto& e : tree.expected) {
        // The root is compared as it stands, because root / "." is a different path value even
        // though it names the same directory.
        expected.push_back(e == "." ? root : root / e);
    }
    EXPECT_EQ(native_runtime_dirs(root, "whisper", library_file_name("whisper")), expected);
}

// A marker in the root ends the search with the root alone. Otherwise the backends rank cuda,
// metal, vulkan, cpu, and within each the plain directory precedes the one under linux. Backend
// outranks platform directory: linux/cuda/whisper comes before cpu/whisper.
INSTANTIATE_TEST_SUITE_P(
    Trees, NativeRuntimeDirs,
    ::testing::Values(
        Tree{"flat_build_wins_over_backends", {".", "cuda/whisper", "cpu/whisper"}, {}, {}, {"."}},
        Tree{"every_place_in_order",
             {"linux/cpu/whisper", "cpu/whisper", "linux/vulkan/whisper", "vulkan/whisper",
              "linux/metal/whisper", "metal/whisper", "linux/cuda/whisper", "cuda/whisper"},
             {},
             {},
             {"cuda/whisper", "linux/cuda/whisper", "metal/whisper", "linux/metal/whisper",
              "vulkan/whisper", "linux/vulkan/whisper", "cpu/whisper", "linux/cpu/whisper"}},
        Tree{"cuda_before_linux_cpu",
             {"linux/cpu/whisper", "cuda/whisper"},
             {},
             {},
             {"cuda/whisper", "linux/cpu/whisper"}},
        Tree{"linux_cuda_before_cpu",
             {"cpu/whisper", "linux/cuda/whisper"},
             {},
             {},
             {"linux/cuda/whisper", "cpu/whisper"}},
        Tree{"marker_that_is_a_directory_is_no_build",
             {"cpu/whisper"},
             {"cuda/whisper"},
             {},
             {"cpu/whisper"}},
        Tree{"symbolic_link_to_a_file_is_a_build", {}, {}, {"vulkan/whisper"}, {"vulkan/whisper"}},
        Tree{"other_backends_and_build_names_are_not_searched",
             {"rocm/whisper", "cpu/llama", "linux/linux/cpu/whisper"},
             {},
             {},
             {}},
        Tree{"empty_root", {}, {}, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(NativeRuntimeDirs, ARootThatDoesNotExistYieldsNothing) {
    test::TempDir tmp;
    EXPECT_TRUE(native_runtime_dirs(tmp.path() / "missing", "whisper", "libwhisper.so").empty());
}

// Both the build directory and the marker name must match: cpu/whisper holds a llama-server file,
// yet it is not answered because the build asked for is llama.
TEST(NativeRuntimeDirs, AnotherRuntimeSearchesWithItsOwnNames) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "linux" / "vulkan" / "llama" / "llama-server", "");
    test::write_file(tmp.path() / "cpu" / "whisper" / "llama-server", "");
    EXPECT_EQ(native_runtime_dirs(tmp.path(), "llama", "llama-server"),
              std::vector<std::filesystem::path>{tmp.path() / "linux" / "vulkan" / "llama"});
}

TEST(LibraryFileName, WrapsTheName) {
    EXPECT_EQ(library_file_name("whisper"), "libwhisper.so");
    EXPECT_EQ(library_file_name("ggml-base"), "libggml-base.so");
}

TEST(DefaultNativeDir, IsNativeUnderTheWorkingDirectory) {
    EXPECT_EQ(default_native_dir(), std::filesystem::current_path() / "native");
}

}  // namespace
}  // namespace velmarin::asr
