/*
 * Reduces an address to a grouping key by way of its binary form, so different spellings of one
 * IPv6 address agree.
 */
#include "app/sync/client_network.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace velmarin::app {

std::string network_of(const std::string& address) {
    std::array<unsigned char, 16> bytes{};
    // Dotted IPv4 text does not parse as IPv6 and returns here unchanged.
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        return address;
    }
    constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) {
        std::array<char, INET_ADDRSTRLEN> text{};
        ::inet_ntop(AF_INET, bytes.data() + kMapped.size(), text.data(), text.size());
        return text.data();
    }
    // Clears the last 8 of 16 bytes, so addresses differing only there share a key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
    return std::string(text.data()) + "/64";
}

}  // namespace velmarin::app
