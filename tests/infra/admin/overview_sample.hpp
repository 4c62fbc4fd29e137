/*
 * Builds the same admin overview and pairing list on each call, from constants alone and without
 * reading a clock, so the rendered text can be compared with a stored one. Small builders turn
 * plain numbers and strings into domain values, and sample_overview fills the sections one after
 * another with them. Times are offsets from one fixed moment, and several texts and ids recur
 * across sections and have to be kept in step by hand. Changing any value here can change the
 * expected texts.
 */
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/usecase/administer.hpp"
#include "domain/cards.hpp"
#include "infra/admin/views.hpp"

// One fixed overview of a busy practice server, with values that need escaping, for the golden
// texts of the JSON view and the page.
namespace velmarin::infra::admin::testing {

// Takes seconds since 1970 in UTC; a negative count lands before it, so at(-5) is
// 1969-12-31T23:59:55Z.
inline std::chrono::sys_seconds at(std::int64_t seconds) {
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// 2026-06-01T08:00:00Z, the moment the sample page is rendered at.
inline constexpr std::int64_t kSampleNow = 1'780'300'800;

// The text has to be an id that CardId::parse accepts, as the result is dereferenced without a
// check.
inline domain::CardId card_id(const std::string& text) {
    return *domain::CardId::parse(text);
}

// The one text serves as both name and description, so a rendered card reads the same whichever of
// the two a view picks.
inline domain::Card sample_card(const std::string& id, const std::string& description,
                                std::uint64_t total_bytes) {
    return domain::Card{.id = card_id(id),
                        .name = description,
                        .description = description,
                        .kind = domain::CardKind::graphics(),
                        .total_bytes = total_bytes};
}

// Gives a model with nothing set about its state; the caller switches on what its case needs. The
// engine, the memory text and the size of 1.5 GiB are the same for each model, the Instruct one
// included.
inline app::CuratedModel sample_model(const std::string& id, const std::string& name,
                                      domain::ModelKind kind) {
    return app::CuratedModel{.model = app::ModelRow{.id = domain::ModelId(id),
                                                    .engine = domain::EngineId("whisper.cpp"),
                                                    .display_name = name,
                                                    .description = "",
                                                    .needed_ram = "2 GB RAM",
                                                    .size_bytes = 1'610'612'736,
                                                    .kind = kind}};
}

inline app::AdminOverview sample_overview() {
    using namespace std::chrono_literals;
    app::AdminOverview overview;
    overview.deployment = "practice <A&B>";
    overview.enrolment_code = "ABCD-EFGH-JKLM";
    // The first device has every field filled, with markup and quotes in its texts, and was last
    // seen two minutes before the sample moment. The second is its opposite: revoked, with empty
    // name and hint, never seen, without a client version, and enrolled five seconds before 1970.
    overview.devices = {
        domain::Device{.id = domain::DeviceId("d-1"),
                       .hwid = "<img src=x onerror=alert(1)>",
                       .name = "Reception \"front\"",
                       .user_hint = "Dr O'Neil",
                       .status = domain::DeviceStatus::Active,
                       .enrolled_at = at(kSampleNow - 40 * 86'400),
                       .last_seen_at = at(kSampleNow - 120),
                       .client_version = "1.6.9"},
        domain::Device{.id = domain::DeviceId("d-2"),
                       .hwid = "hw-2",
                       .name = "",
                       .user_hint = "",
                       .status = domain::DeviceStatus::Revoked,
                       .enrolled_at = at(-5),
                       .last_seen_at = std::nullopt,
                       .client_version = std::nullopt},
    };
    // The first record lies one hour back and names a device. The second has neither device nor
    // detail, and its time is 10000-01-01T00:00:00Z, the first second with a five-digit year.
    overview.history = std::vector<app::AuditRecord>{
        app::AuditRecord{.id = 2,
                         .at = at(kSampleNow - 3'600),
                         .event = "secret-rejected",
                         .device = domain::DeviceId("d-2"),
                         .detail = "bad secret <x>"},
        app::AuditRecord{.id = 1,
                         .at = at(253'402'300'800),
                         .event = "enrolled",
                         .device = std::nullopt,
                         .detail = ""},
    };
    // The conditions are set by hand and not worked out from the rest: NoModelInstalled stands
    // here although the base model below is installed. They cover the severities Error, Warning
    // and Info, and only the expiring authority has a deadline, which must equal
    // authority_expires_at further down. The disk has 5 GiB free of 100 GiB, and the uptime of
    // 5401 seconds is 1 hour, 30 minutes and 1 second.
    overview.server = app::ServerFacts{
        .disk = app::VolumeSpace{.available = 5'368'709'120, .total = 107'374'182'400},
        .version = "1.7.1",
        .conditions = {app::Condition{.kind = app::ConditionKind::NoModelInstalled,
                                      .severity = app::Severity::Error},
                       app::Condition{.kind = app::ConditionKind::AuthorityExpiring,
                                      .severity = app::Severity::Warning,
                                      .deadline = at(kSampleNow + 40 * 86'400)},
                       app::Condition{.kind = app::ConditionKind::DiskLow,
                                      .severity = app::Severity::Warning},
                       app::Condition{.kind = app::ConditionKind::CardMissing,
                                      .severity = app::Severity::Warning},
                       app::Condition{.kind = app::ConditionKind::UpdateAvailable,
                                      .severity = app::Severity::Info}},
        .newer_version = "1.8.0",
        .compute = app::ComputeFacts{.backend = "cuda",
                                     .devices = {domain::DeviceInfo{.name = "CUDA0"}},
                                     .missing_cards = {"Old & tired"},
                                     .card = std::nullopt,
                                     .by_choice = false,
                                     .accelerated = true},
        .uptime = 5'401s,
        .authority_expires_at = at(kSampleNow + 40 * 86'400),
        .faults = 0,
    };
    // One version for two platforms: the Windows installer has a file on the server, the macOS one
    // has no path. The digests are a single letter repeated 64 times, the length of a SHA-256 in
    // hex.
    overview.clients = {
        app::ClientInstaller{.release = app::ClientRelease{.version = "2.5.0",
                                                           .file_name = "velmarin-2.5.0.msi",
                                                           .sources = {},
                                                           .sha256 = std::string(64, 'a'),
                                                           .size_bytes = 104'857'600,
                                                           .platform = domain::Platform::Windows},
                             .path = "/srv/velmarin/clients/velmarin-2.5.0.msi"},
        app::ClientInstaller{.release = app::ClientRelease{.version = "2.5.0",
                                                           .file_name = "velmarin-2.5.0.pkg",
                                                           .sources = {},
                                                           .sha256 = std::string(64, 'b'),
                                                           .size_bytes = 52'428'800,
                                                           .platform = domain::Platform::Macos},
                             .path = std::nullopt},
    };
    overview.announce_to_workstations = true;
    overview.asks_upstream = false;

    // Each of the three models stands for a state of its own: installed and offered, being
    // downloaded, and failed after a partial download.
    auto base = sample_model("base", "Base <fast>", domain::ModelKind::Transcription);
    base.model.installed = true;
    base.model.removable = true;
    base.model.recommended = true;
    base.model.description = "Good & quick";
    base.offered = true;
    auto large = sample_model("large-v3", "Large", domain::ModelKind::Transcription);
    // The total of 0 stands for a size that gives no percentage: 512 MiB have arrived, and a view
    // must not divide by the total.
    large.installing = app::InstallProgress{
        .downloaded_bytes = 536'870'912, .total_bytes = 0, .stage = app::InstallStage::Downloading};
    auto instruct = sample_model("qwen", "Qwen", domain::ModelKind::Instruct);
    // 100 MiB of the 1.5 GiB remain from the attempt that failed, so progress and failure have to
    // be shown together.
    instruct.model.downloaded_bytes = 104'857'600;
    instruct.failure = "the digest did not match";
    // Copies the three models, so changes to them have to come before this line.
    overview.models = std::vector<app::CuratedModel>{base, large, instruct};
    overview.can_install_models = true;

    app::CardsView cards;
    // The first card runs 1 job in a role made with speech(2); the second is idle, draining and
    // new at once, so both flags appear on the same row.
    cards.cards = {
        app::CardView{.role = domain::CardRole::speech(2),
                      .card = sample_card("gpu-1", "RTX <4000>", 21'474'836'480),
                      .failure = std::nullopt,
                      .running = 1},
        app::CardView{.role = domain::CardRole::of(domain::CardRole::Kind::Formatting),
                      .card = sample_card("gpu-2", "RTX 2000", 8'589'934'592),
                      .failure = std::nullopt,
                      .running = 0,
                      .draining = true,
                      .is_new = true},
    };
    cards.formatting = domain::FormattingChoice::automatic();
    // Copies the card of the second row, so the index has to follow if the rows above are
    // reordered.
    cards.formatting_card = cards.cards[1].card;
    // The description matches the entry in missing_cards of the compute facts, so both sections
    // speak of the same card.
    cards.missing = {app::MissingCard{.id = card_id("gpu-9"), .description = "Old & tired"}};
    cards.formatting_available = true;
    // The view is copied here, after its last field is set; a later change to the local would not
    // reach the overview.
    overview.cards = cards;
    return overview;
}

// Ids and names repeat the two devices of sample_overview and must be edited along with them. The
// second name is empty, as that device has none, which leaves a view only the id to show. The
// pairing lies two days before the sample moment.
inline std::vector<PairRow> sample_pairs() {
    return {PairRow{.first = domain::DeviceId("d-1"),
                    .first_name = "Reception \"front\"",
                    .second = domain::DeviceId("d-2"),
                    .second_name = "",
                    .paired_at = at(kSampleNow - 2 * 86'400)}};
}

}  // namespace velmarin::infra::admin::testing
