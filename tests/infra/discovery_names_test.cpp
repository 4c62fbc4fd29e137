#include "infra/peer/discovery/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmarin::infra {
namespace {

TEST(InstanceName, KeepsLettersAndDigitsAndJoinsThePort) {
    struct Case {
        std::string name;
        std::uint16_t port;
        std::string instance;
    };
    const Case cases[] = {
        {.name = "Front Desk", .port = 50443, .instance = "Front-Desk-50443"},
        {.name = "  Dr. Weiß / Room 2 ", .port = 1, .instance = "Dr--Wei----Room-2-1"},
        {.name = "!!!", .port = 50450, .instance = "velmarin-50450"},
        {.name = "Ärztin", .port = 7, .instance = "rztin-7"},
        {.name = "", .port = 0, .instance = "velmarin-0"},
        {.name = "-a-", .port = 65535, .instance = "a-65535"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(instance_name(c.name, c.port), c.instance) << c.name;
    }
}

TEST(AnnouncedHost, StandsInForAnEmptyHostName) {
    EXPECT_EQ(announced_host(""), "velmarin");
    EXPECT_EQ(announced_host("front-desk"), "front-desk");
}

TEST(OrderedAddresses, PutsIpv4FirstThenTextOrder) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> ordered;
    };
    const Case cases[] = {
        {.given = {"192.168.1.20", "10.0.0.5", "fe80::1"},
         .ordered = {"10.0.0.5", "192.168.1.20", "fe80::1"}},
        {.given = {"9.1.1.1", "10.0.0.1"}, .ordered = {"10.0.0.1", "9.1.1.1"}},
        {.given = {"fe80::1", "::1", "127.0.0.1"}, .ordered = {"127.0.0.1", "::1", "fe80::1"}},
        {.given = {"10.0.0.5", "fe80::1", "10.0.0.5"}, .ordered = {"10.0.0.5", "fe80::1"}},
        {.given = {}, .ordered = {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ordered_addresses(c.given), c.ordered) << ::testing::PrintToString(c.given);
    }
}

}  // namespace
}  // namespace velmarin::infra
