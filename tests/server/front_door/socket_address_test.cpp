/*
 * Checks how SocketAddress reads text and kernel socket structures, and which strings it gives for
 * grouping clients. Text goes through parse, which yields nothing for malformed input. Link-local
 * cases are built as sockaddr_in6 instead, so that they can carry an interface number, and are
 * converted back to show that it is kept.
 */
#include "server/front_door/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace velmarin::server {
namespace {

TEST(SocketAddress, ParsesOnlyAddressesWithPorts) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
        bool loopback;
    };
    // Host names, a leading zero in an octet, an empty, signed or absent port, and IPv6 without
    // brackets are refused. An IPv4-mapped address is shown as written, yet counts as loopback
    // when the IPv4 address inside it does.
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1:0", true},
        {"127.8.9.10:80", "127.8.9.10:80", true},
        {"0.0.0.0:9080", "0.0.0.0:9080", false},
        {"[::1]:8443", "[::1]:8443", true},
        {"[::]:8443", "[::]:8443", false},
        {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1", true},
        {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1", false},
        {"localhost:80", nullptr, false},
        {"01.2.3.4:80", nullptr, false},
        {"1.2.3.4:", nullptr, false},
        {"1.2.3.4:+1", nullptr, false},
        {"[::1]", nullptr, false},
        {"::1:80", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        auto address = SocketAddress::parse(c.text);
        if (c.shown == nullptr) {
            EXPECT_FALSE(address) << c.text;
            // A refused text leaves no address to read, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->to_string(), c.shown);
        EXPECT_EQ(address->is_loopback(), c.loopback) << c.text;
    }
}

TEST(SocketAddress, NetworkKeyGroupsAnIpv6HostByItsSlash64) {
    // The address itself, for what is counted per address, and its /64.
    struct Case {
        const char* text;
        const char* key;
        const char* address;
        const char* net64;
    };
    // An IPv4-mapped address gets the same key as the plain IPv4 one, so a host is grouped alike
    // in either form. The two 2001:db8:1:2 hosts share a key, and 2001:db8:1:3 gets another.
    const Case cases[] = {
        {"10.1.2.3:5", "10.1.2.3", "10.1.2.3", ""},
        {"[::ffff:10.1.2.3]:5", "10.1.2.3", "10.1.2.3", ""},
        {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:5", "2001:db8:1:2::/64",
         "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::1]:6", "2001:db8:1:2::/64", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"[2001:db8:1:3::1]:6", "2001:db8:1:3::/64", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"[::1]:7", "::/64", "::1", "::/64"},
    };
    for (const auto& c : cases) {
        const auto address = SocketAddress::parse(c.text);
        EXPECT_EQ(address->network_key(), c.key) << c.text;
        EXPECT_EQ(address->address_key(), c.address) << c.text;
        EXPECT_EQ(address->net64_key(), c.net64) << c.text;
    }
}

// Every link has the same fe80::/64: link-local networks are told apart by their interface too,
// as the accepted socket's address gives it.
TEST(SocketAddress, NetworkKeyTellsLinkLocalAddressesApartByTheirInterface) {
    struct Case {
        const char* ip;
        std::uint32_t scope;
        const char* key;
    };
    // The interface is added only within fe80::/10: febf:ffff::1 is still inside and gets %3,
    // while fec0::1 is just past it and does not, though its scope is 3 as well.
    const Case cases[] = {
        {"fe80::1", 2, "fe80::/64%2"},      {"fe80::2", 2, "fe80::/64%2"},
        {"fe80::1", 3, "fe80::/64%3"},      {"febf:ffff::1", 3, "febf:ffff::/64%3"},
        {"fec0::1", 3, "fec0::/64"},        {"2001:db8:1:2::1", 0, "2001:db8:1:2::/64"},
        {"::ffff:10.1.2.3", 0, "10.1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + "%" + std::to_string(c.scope));
        sockaddr_storage storage{};
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(443);
        in6.sin6_scope_id = c.scope;
        ASSERT_EQ(inet_pton(AF_INET6, c.ip, &in6.sin6_addr), 1);
        const auto address = SocketAddress::from_sockaddr(storage);
        EXPECT_EQ(address.network_key(), c.key);
        EXPECT_EQ(address.net64_key().empty(), std::string(c.key).find('/') == std::string::npos);
        if (c.scope != 0 && std::string(c.key).find('%') != std::string::npos) {
            EXPECT_EQ(address.address_key(), std::string(c.ip) + "%" + std::to_string(c.scope));
        }
        // And back, to the same interface.
        sockaddr_storage again{};
        ASSERT_EQ(address.to_sockaddr(again), sizeof(sockaddr_in6));
        // The scope survives even where the key leaves it out, as for fec0::1 with 3.
        EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(again).sin6_scope_id, c.scope);
        EXPECT_EQ(SocketAddress::from_sockaddr(again), address);
    }
}

}  // namespace
}  // namespace velmarin::server
