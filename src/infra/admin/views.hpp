#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/port/relay.hpp"
#include "app/usecase/administer.hpp"
#include "domain/cards.hpp"
#include "domain/identity.hpp"

// The JSON the admin API sends: the overview and its nested views, and the action replies. Member
// order is the order of insertion; a member is either always written (null when there is
// nothing), left out when empty, or written only when true, each as its view says.
namespace velmarin::infra::admin {

using View = nlohmann::ordered_json;

View overview_view(const app::AdminOverview& overview);
View server_view(const app::ServerFacts& server);
View condition_view(const app::Condition& condition);
View compute_view(const app::ComputeFacts& compute);
View device_view(const domain::Device& device);
View history_view(const app::AuditRecord& record);
View client_view(const app::ClientInstaller& client);
View model_view(const app::CuratedModel& model);
View install_view(const app::InstallProgress& progress);
View cards_view(const app::CardsView& cards);
View card_view(const app::CardView& card);
View missing_card_view(const app::MissingCard& card);

View revoke_view(std::string_view device);
// The two ids in the order the request named them.
View pair_view(std::string_view first, std::string_view second);

// "speech", "formatting", "off", "too-small", "integrated", "processor-chosen" or "not-a-card".
std::string_view doing_code(const domain::CardRole& role);
inline constexpr std::string_view kMissingDoing = "missing";
// "downloading", "verifying", "extracting" or "done".
std::string_view stage_code(app::InstallStage stage);
// "instruct" or "transcription".
std::string_view kind_code(domain::ModelKind kind);

// The compact replies, written as they stand: every value they carry is made of characters that
// need no JSON escaping (card ids are a-z, 0-9 and "-"; the action words are fixed).
std::string card_action_body(const domain::CardId& card, std::string_view action);
std::string update_check_body(bool check);
std::string workstation_updates_body(bool announce);
std::string formatting_body(const domain::FormattingChoice& choice);
inline constexpr std::string_view kPasswordChangedBody = "{\"password\":\"changed\"}\n";
inline constexpr std::string_view kClaimedBody = "{\"claimed\":true}\n";

// One pair of the page's Sharing table: both workstations enrolled, in the store's order.
struct PairRow {
    domain::DeviceId first;
    std::string first_name;
    domain::DeviceId second;
    std::string second_name;
    std::chrono::sys_seconds paired_at{};

    friend bool operator==(const PairRow&, const PairRow&) = default;
};

// A pair naming a workstation the list does not hold is left out.
std::vector<PairRow> pair_rows(const std::vector<app::RelayPair>& pairs,
                               const std::vector<domain::Device>& devices);

}  // namespace velmarin::infra::admin
