// Writes the tiny random-weight instruct model: make_tiny_gguf <path>.
#include <cstdio>
#include <exception>

#include "tiny_gguf.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: velmarin-tiny-gguf <path>\n", stderr);
        return 2;
    }
    try {
        velmarin::testing::write_tiny_gguf(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
