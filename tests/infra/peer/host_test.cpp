#include "infra/peer/host.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using velmarin::infra::HostNameSources;
using velmarin::infra::normalise_host_name;
using velmarin::infra::sharing_host_name;

TEST(SharingHostName, NormalisesAsPeersCallIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"front-desk.local.", "front-desk"},
        {"front-desk.local.local", "front-desk"},
        {"front-desk.LOCAL", "front-desk.LOCAL"},
        {"  front-desk..\n", "front-desk"},
        {"front-desk.local..local.", "front-desk.local"},
        {".local", ""},
        {"\t \n", ""},
        {"", ""},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(normalise_host_name(given), expected) << given;
    }
}

TEST(SharingHostName, TheFirstSourceWithATextEndsTheSearch) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        std::optional<std::string> etc_hostname;
        std::string system;
        std::string expected;
    };
    const Case cases[] = {
        {.name = "computer name first",
         .environment = {{"COMPUTERNAME", "Front Desk"}, {"HOSTNAME", "other"}},
         .etc_hostname = "etc",
         .system = "sys",
         .expected = "Front Desk"},
        {.name = "a blank host name ends the search",
         .environment = {{"HOSTNAME", "   "}},
         .etc_hostname = "etc",
         .system = "sys",
         .expected = ""},
        {.name = "then /etc/hostname, even empty",
         .environment = {},
         .etc_hostname = "",
         .system = "sys",
         .expected = ""},
        {.name = "then the system's",
         .environment = {},
         .etc_hostname = std::nullopt,
         .system = "sys.local.",
         .expected = "sys"},
    };
    for (const auto& c : cases) {
        const HostNameSources sources{
            .environment = [&](const char* name) -> std::optional<std::string> {
                const auto found = c.environment.find(name);
                if (found == c.environment.end()) {
                    return std::nullopt;
                }
                return found->second;
            },
            .etc_hostname = [&] { return c.etc_hostname; },
            .system_host_name = [&]() -> std::optional<std::string> { return c.system; },
        };
        EXPECT_EQ(sharing_host_name(sources), c.expected) << c.name;
    }
}

}  // namespace
