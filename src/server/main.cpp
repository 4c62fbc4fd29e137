#include <cstdio>
#include <string_view>

#include "domain/version.hpp"

int main(int argc, char** argv) {
    using velmarin::domain::kServerName;
    using velmarin::domain::kServerVersion;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version" || std::string_view(argv[i]) == "-V") {
            std::printf("%.*s %.*s\n", int(kServerName.size()), kServerName.data(),
                        int(kServerVersion.size()), kServerVersion.data());
            return 0;
        }
    }
    std::printf("Usage: %.*s [OPTIONS]\n", int(kServerName.size()), kServerName.data());
    return 0;
}
