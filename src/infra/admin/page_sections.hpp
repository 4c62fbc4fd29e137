#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "app/usecase/administer.hpp"
#include "infra/admin/views.hpp"

// The tables of the administrator's page and their row writers. A section with nothing to show
// is the empty text.
namespace velmarin::infra::admin {

std::string models_section(const app::AdminOverview& overview);
std::string cards_section(const app::AdminOverview& overview);
std::string updates_section(const app::AdminOverview& overview);
std::string workstations_section(const app::AdminOverview& overview, std::chrono::sys_seconds now);
std::string sharing_section(std::span<const PairRow> pairs, std::chrono::sys_seconds now);
std::string activity_section(const app::AdminOverview& overview, std::chrono::sys_seconds now);

std::string model_table(std::span<const app::CuratedModel> models, domain::ModelKind kind,
                        std::string_view heading, bool can_install);
std::string model_row(const app::CuratedModel& model, bool can_install);
// The model's State cell.
std::string model_state(const app::CuratedModel& model);
// `css_class` may be empty.
std::string model_action_button(std::string_view model, std::string_view action,
                                std::string_view label, std::string_view css_class);
std::string card_row(const app::CardView& card, bool fixed, bool more_than_one);
std::string forget_row(const app::MissingCard& card, bool fixed);
std::string formatting_choice(const domain::FormattingChoice& preference,
                              const app::CardView& card);
std::string installer_row(const app::ClientInstaller& installer);
std::string device_row(const domain::Device& device, std::chrono::sys_seconds now,
                       std::string_view server_version);
std::string pair_row(const PairRow& pair, std::chrono::sys_seconds now);
std::string history_row(const app::AuditRecord& record, std::chrono::sys_seconds now);

// What a card does, in words: "dictation, 2 at once", "AI formatting only", ...
std::string doing_text(const domain::CardRole& role);
// "fetching", "checking", "unpacking" or "finishing".
std::string_view stage_word(app::InstallStage stage);

}  // namespace velmarin::infra::admin
