#pragma once

#include <filesystem>

namespace velmarin::testing {

// Writes a random-weight instruct model in the GGUF format that llama.cpp loads: architecture
// "llama", one block, embedding 64, feed-forward 128, 4 heads, a trained context of 16384, a
// vocabulary of the 256 byte tokens and five special ones, and a ChatML chat template. About
// 300 KB; it answers nonsense (often not even UTF-8) through every code path, and a sampled answer
// ends after a few dozen tokens at most (a greedy one ends at once).
void write_tiny_gguf(const std::filesystem::path& path);

}  // namespace velmarin::testing
