/*
 * Checks the text format_error_chain makes of an exception and its nested causes. A single cause
 * is indented without a number, while several are numbered from 0, and further lines of a message
 * are indented to match.
 */
#include <gtest/gtest.h>

#include "server/error_chain.hpp"

namespace velmarin::server {
namespace {

// Takes one to three messages, outermost first. The last is thrown, and the others are wrapped
// around it on the way out; a level without a message rethrows unchanged.
std::string printed(std::vector<std::string> chain) {
    try {
        try {
            try {
                throw StartupError(chain.back());
            } catch (...) {
                if (chain.size() < 2) {
                    throw;
                }
                rethrow_with_context(chain[chain.size() - 2]);
            }
        } catch (...) {
            if (chain.size() < 3) {
                throw;
            }
            rethrow_with_context(chain[0]);
        }
    } catch (const std::exception& error) {
        return format_error_chain(error);
    }
    return {};
}

TEST(ErrorChain, PrintsContextsOutermostFirst) {
    EXPECT_EQ(printed({"no store"}), "Error: no store\n");
    EXPECT_EQ(printed({"bind 127.0.0.1:8443", "Address in use\nsecond line"}),
              "Error: bind 127.0.0.1:8443\n\nCaused by:\n    Address in use\n    second line\n");
    EXPECT_EQ(printed({"start", "open", "denied\nmore"}),
              "Error: start\n\nCaused by:\n    0: open\n    1: denied\n       more\n");
}

}  // namespace
}  // namespace velmarin::server
