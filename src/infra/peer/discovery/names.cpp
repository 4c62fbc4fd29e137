/*
 * Builds what a DNS-SD announcement says about this workstation: an instance label from a display
 * name and port, a host label with a fallback, and addresses in a fixed order. The functions share
 * no state and don't call one another, so equal input gives equal output.
 */
#include "infra/peer/discovery/names.hpp"

#include <algorithm>
#include <tuple>

#include "domain/utf8.hpp"

namespace velmarin::infra {

namespace {

bool ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string instance_name(std::string_view name, std::uint16_t port) {
    // Character by character: a letter beyond ASCII is one "-", however many bytes it takes.
    std::string label;
    label.reserve(name.size());
    while (!name.empty()) {
        const auto point = domain::decode_utf8(name);
        // Where nothing decodes, one byte is consumed, so broken UTF-8 gives one "-" for each such
        // byte.
        const std::size_t length = point ? point->length : 1;
        label.push_back(length == 1 && ascii_alphanumeric(name.front()) ? name.front() : '-');
        name.remove_prefix(length);
    }
    const auto first = label.find_first_not_of('-');
    // For "--Front-Desk-", first is 2 and the last kept index 11, so 10 characters remain:
    // "Front-Desk".
    label = first == std::string::npos
                ? std::string()
                : label.substr(first, label.find_last_not_of('-') - first + 1);
    if (label.empty()) {
        label = "velmarin";
    }
    return label + "-" + std::to_string(port);
}

std::string announced_host(std::string_view host_name) {
    return host_name.empty() ? std::string("velmarin") : std::string(host_name);
}

std::vector<std::string> ordered_addresses(std::vector<std::string> addresses) {
    // An IPv6 text always holds a colon, an IPv4 text never does.
    const auto key = [](const std::string& address) {
        return std::make_tuple(address.find(':') != std::string::npos, std::cref(address));
    };
    std::ranges::sort(addresses, [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // Only adjacent duplicates are found, so this has to follow the sort.
    const auto repeated = std::ranges::unique(addresses);
    addresses.erase(repeated.begin(), repeated.end());
    return addresses;
}

}  // namespace velmarin::infra
