#include <gtest/gtest.h>

#include "server/front_door/socket_address.hpp"

namespace velmarin::server {
namespace {

TEST(SocketAddress, ParsesOnlyAddressesWithPorts) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
        bool loopback;
    };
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
            continue;
        }
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->to_string(), c.shown);
        EXPECT_EQ(address->is_loopback(), c.loopback) << c.text;
    }
}

TEST(SocketAddress, ClientKeyGroupsAnIpv6HostByItsSlash64) {
    struct Case {
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {"10.1.2.3:5", "10.1.2.3"},
        {"[::ffff:10.1.2.3]:5", "10.1.2.3"},
        {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:5", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::1]:6", "2001:db8:1:2::/64"},
        {"[2001:db8:1:3::1]:6", "2001:db8:1:3::/64"},
        {"[::1]:7", "::/64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SocketAddress::parse(c.text)->client_key(), c.key) << c.text;
    }
}

}  // namespace
}  // namespace velmarin::server
