// velmarin-tiny-whisper OUT [--layers N] [--state N] [--heads N] [--seed N] [--sure-text 1]
// Writes a random-weight whisper model for tests and benchmarks.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tiny_model.hpp"

// Options are read as flag and value pairs after the output path, and those not given keep the
// shape's defaults. Exit status 2 means a wrong command line, found before anything is written; 1
// means that writing the model threw.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: velmarin-tiny-whisper OUT [--layers N] [--state N] [--heads N] "
                     "[--seed N] [--sure-text 1]\n";
        return 2;
    }
    velmarin::testing::TinyWhisperShape shape;
    // Steps over a flag and its value together: for OUT --layers 2 --seed 7, argc is 6 and i takes
    // 2, then 4.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--layers") {
            shape.layers = value;
        } else if (flag == "--state") {
            shape.state = value;
        } else if (flag == "--heads") {
            shape.heads = value;
        } else if (flag == "--seed") {
            // A negative seed wraps round: -1 becomes 4294967295.
            shape.seed = static_cast<std::uint32_t>(value);
        } else if (flag == "--sure-text") {
            shape.sure_text = value != 0;
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    try {
        velmarin::testing::write_tiny_whisper_model(argv[1], shape);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
