/*
 * Builds the JSON replies of the admin API from application and domain values. overview_view is
 * the root: it gathers the rows made by the device, history, model and client views, and nests the
 * server and card views, which call smaller builders in turn. Each builder fills a fresh object
 * and returns it, with no state shared between calls. The short action bodies are joined as plain
 * strings instead. pair_rows produces no JSON; it matches relay pairs with the device list to find
 * the names.
 */
#include "infra/admin/views.hpp"

#include <algorithm>
#include <variant>

#include "domain/timestamp.hpp"

namespace velmarin::infra::admin {

namespace {

// Both branches are made a View so that the conditional has one type. An empty moment becomes a
// JSON null, which keeps the key present in the reply.
View time_or_null(const std::optional<std::chrono::sys_seconds>& moment) {
    return moment ? View(domain::format_timestamp(*moment)) : View(nullptr);
}

// The test is on whether a value is held, not on the value itself, so a held false or 0 is written
// as it is and only an empty optional becomes null.
template <typename T>
View value_or_null(const std::optional<T>& value) {
    return value ? View(*value) : View(nullptr);
}

}  // namespace

std::string_view doing_code(const domain::CardRole& role) {
    using Kind = domain::CardRole::Kind;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added. The return after the switch covers a value outside the listed
    // ones.
    switch (role.kind) {
        case Kind::Speech:
            return "speech";
        case Kind::Formatting:
            return "formatting";
        case Kind::Off:
            return "off";
        case Kind::TooSmall:
            return "too-small";
        case Kind::LeftOutIntegrated:
            return "integrated";
        case Kind::ProcessorChosen:
            return "processor-chosen";
        case Kind::NotACard:
            return "not-a-card";
    }
    return "not-a-card";
}

std::string_view stage_code(app::InstallStage stage) {
    switch (stage) {
        case app::InstallStage::Downloading:
            return "downloading";
        case app::InstallStage::Verifying:
            return "verifying";
        case app::InstallStage::Extracting:
            return "extracting";
        case app::InstallStage::Done:
            return "done";
    }
    // A stage outside the list is reported as still downloading, so it is never mistaken for a
    // finished install.
    return "downloading";
}

// Every kind other than Instruct is named "transcription", so a further kind would need its own
// case here.
std::string_view kind_code(domain::ModelKind kind) {
    return kind == domain::ModelKind::Instruct ? "instruct" : "transcription";
}

View condition_view(const app::Condition& condition) {
    View view = View::object();
    view["kind"] = app::to_string(condition.kind);
    view["severity"] = app::to_string(condition.severity);
    view["deadline"] = time_or_null(condition.deadline);
    // Unlike `deadline`, which is null when empty, `reason` is absent when there is none.
    if (condition.reason) {
        view["reason"] = *condition.reason;
    }
    return view;
}

View compute_view(const app::ComputeFacts& compute) {
    View view = View::object();
    view["backend"] = compute.backend;
    view["accelerated"] = value_or_null(compute.accelerated);
    // An empty list leaves the key out, so a reader has to take a missing `devices` as no devices.
    // Only the names are sent.
    if (!compute.devices.empty()) {
        View names = View::array();
        for (const auto& device : compute.devices) {
            names.push_back(device.name);
        }
        view["devices"] = std::move(names);
    }
    view["card"] = value_or_null(compute.card);
    if (!compute.missing_cards.empty()) {
        view["missing_cards"] = compute.missing_cards;
    }
    view["by_choice"] = compute.by_choice;
    return view;
}

View server_view(const app::ServerFacts& server) {
    View view = View::object();
    view["version"] = server.version;
    view["uptime_seconds"] = app::uptime_seconds(server);
    // Both figures come from one reading of the volume: both numbers or both null.
    view["disk_free_bytes"] = server.disk ? View(server.disk->available) : View(nullptr);
    view["disk_total_bytes"] = server.disk ? View(server.disk->total) : View(nullptr);
    view["authority_expires_at"] = time_or_null(server.authority_expires_at);
    view["faults"] = server.faults;
    view["newer_version"] = value_or_null(server.newer_version);
    if (!server.conditions.empty()) {
        View conditions = View::array();
        for (const auto& condition : server.conditions) {
            conditions.push_back(condition_view(condition));
        }
        view["conditions"] = std::move(conditions);
    }
    // The whole `compute` object is absent when the server facts hold none; it is not sent as
    // null.
    if (server.compute) {
        view["compute"] = compute_view(*server.compute);
    }
    return view;
}

View device_view(const domain::Device& device) {
    View view = View::object();
    view["id"] = device.id.text();
    view["name"] = device.name;
    view["hwid"] = device.hwid;
    view["user_hint"] = device.user_hint;
    view["status"] = domain::to_string(device.status);
    view["enrolled_at"] = domain::format_timestamp(device.enrolled_at);
    // Null when the device has no last-seen moment, while `enrolled_at` is always a formatted
    // time.
    view["last_seen_at"] = time_or_null(device.last_seen_at);
    view["client_version"] = value_or_null(device.client_version);
    return view;
}

View history_view(const app::AuditRecord& record) {
    View view = View::object();
    view["at"] = domain::format_timestamp(record.at);
    view["event"] = record.event;
    // A record that names no device still carries the key, with null.
    view["device"] = record.device ? View(record.device->text()) : View(nullptr);
    view["detail"] = record.detail;
    return view;
}

View client_view(const app::ClientInstaller& client) {
    View view = View::object();
    view["platform"] = domain::to_string(client.release.platform);
    view["version"] = client.release.version;
    view["file_name"] = client.release.file_name;
    view["sha256"] = client.release.sha256;
    view["size_bytes"] = client.release.size_bytes;
    // Tells only whether a path is held for the installer; the path itself stays out of the reply.
    view["available"] = client.path.has_value();
    return view;
}

View install_view(const app::InstallProgress& progress) {
    View view = View::object();
    view["stage"] = stage_code(progress.stage);
    view["downloaded_bytes"] = progress.downloaded_bytes;
    view["total_bytes"] = progress.total_bytes;
    return view;
}

View model_view(const app::CuratedModel& model) {
    const auto& row = model.model;
    View view = View::object();
    view["id"] = row.id.text();
    view["kind"] = kind_code(row.kind);
    view["display_name"] = row.display_name;
    view["size_bytes"] = row.size_bytes;
    view["installed"] = row.installed;
    view["offered"] = model.offered;
    view["deletable"] = row.removable;
    // This figure belongs to the model's row and is always written. The one inside `installing`
    // comes from the install's progress and is there only while the model carries one.
    view["downloaded_bytes"] = row.downloaded_bytes;
    if (model.installing) {
        view["installing"] = install_view(*model.installing);
    }
    if (model.failure) {
        view["failure"] = *model.failure;
    }
    return view;
}

View card_view(const app::CardView& card) {
    // Lanes are reported for speech cards alone: a card whose role is Formatting is written with 0
    // lanes, whatever number its role holds.
    const bool speech = card.role.kind == domain::CardRole::Kind::Speech;
    View view = View::object();
    view["id"] = card.card.id.text();
    view["description"] = card.card.description;
    view["doing"] = doing_code(card.role);
    view["lanes"] = speech ? card.role.lanes : 0;
    view["running"] = card.running;
    view["total_bytes"] = card.card.total_bytes;
    // `draining` and `new` are written only when true, so their absence means false; `failed`
    // carries the failure itself rather than a flag.
    if (card.draining) {
        view["draining"] = true;
    }
    if (card.is_new) {
        view["new"] = true;
    }
    if (card.failure) {
        view["failed"] = *card.failure;
    }
    return view;
}

// Writes the same six members card_view always writes, with zeros for the figures, so a reader can
// treat both kinds of row alike. The fixed `doing` word is what sets a missing card apart.
View missing_card_view(const app::MissingCard& card) {
    View view = View::object();
    view["id"] = card.id.text();
    view["description"] = card.description;
    view["doing"] = kMissingDoing;
    view["lanes"] = 0;
    view["running"] = 0;
    view["total_bytes"] = 0;
    return view;
}

View cards_view(const app::CardsView& cards) {
    View view = View::object();
    View rows = View::array();
    for (const auto& card : cards.cards) {
        rows.push_back(card_view(card));
    }
    view["cards"] = std::move(rows);
    // Missing cards go in a list of their own, not among `cards`, and the key is left out when
    // there are none.
    if (!cards.missing.empty()) {
        View missing = View::array();
        for (const auto& card : cards.missing) {
            missing.push_back(missing_card_view(card));
        }
        view["missing"] = std::move(missing);
    }
    view["formatting"] = domain::to_string(cards.formatting);
    // Holds the id of the formatting card, or the word "processor" when no card is set. It is
    // written separately from `formatting`, which carries the choice.
    view["formatting_on"] = cards.formatting_card ? cards.formatting_card->id.text() : "processor";
    if (cards.fixed_by) {
        view["locked_by"] = *cards.fixed_by;
    }
    return view;
}

// History and models each arrive as either rows or an error text, and a failure in one does not
// stop the rest of the overview. If both fail, `history` and `models` are empty arrays and
// `problems` has two entries, history first. An empty array alone therefore does not prove there
// was nothing to list; `problems` has to be read as well.
View overview_view(const app::AdminOverview& overview) {
    View view = View::object();
    view["deployment"] = overview.deployment;
    view["enrolment_code"] = overview.enrolment_code;
    View devices = View::array();
    for (const auto& device : overview.devices) {
        devices.push_back(device_view(device));
    }
    view["devices"] = std::move(devices);
    View history = View::array();
    View problems = View::array();
    if (const auto* records = std::get_if<std::vector<app::AuditRecord>>(&overview.history)) {
        for (const auto& record : *records) {
            history.push_back(history_view(record));
        }
    } else {
        View problem = View::object();
        problem["about"] = "history";
        // With no rows held, the variant must hold the text; std::get would throw for any other
        // alternative.
        problem["problem"] = std::get<std::string>(overview.history);
        problems.push_back(std::move(problem));
    }
    view["history"] = std::move(history);
    View models = View::array();
    if (const auto* rows = std::get_if<std::vector<app::CuratedModel>>(&overview.models)) {
        for (const auto& model : *rows) {
            models.push_back(model_view(model));
        }
    } else {
        View problem = View::object();
        problem["about"] = "models";
        problem["problem"] = std::get<std::string>(overview.models);
        problems.push_back(std::move(problem));
    }
    // Left out when both lists could be read, so the presence of the key is itself the sign of a
    // failure.
    if (!problems.empty()) {
        view["problems"] = std::move(problems);
    }
    view["server"] = server_view(overview.server);
    View clients = View::array();
    for (const auto& client : overview.clients) {
        clients.push_back(client_view(client));
    }
    view["clients"] = std::move(clients);
    view["announce_to_workstations"] = overview.announce_to_workstations;
    view["asks_upstream"] = overview.asks_upstream;
    // The rows were gathered earlier, along with their possible problem, but are inserted here
    // because the place of insertion fixes the member's place in the reply.
    view["models"] = std::move(models);
    view["can_install_models"] = overview.can_install_models;
    // Absent when the overview holds no card view, which differs from a `cards` object with an
    // empty list.
    if (overview.cards) {
        view["cards"] = cards_view(*overview.cards);
    }
    return view;
}

// The status is a fixed word and nothing is looked up, so this is to be called once the revocation
// has succeeded.
View revoke_view(std::string_view device) {
    View view = View::object();
    view["device"] = std::string(device);
    view["status"] = "revoked";
    return view;
}

// Like revoke_view, it states the outcome without checking it.
View pair_view(std::string_view first, std::string_view second) {
    View view = View::object();
    view["workstations"] = View::array({std::string(first), std::string(second)});
    view["status"] = "unpaired";
    return view;
}

// The action becomes a member name: card "card-1" with action "on" gives
// {"card":"card-1","on":true}. Both texts go in unescaped, so a quote or backslash in either would
// break the JSON.
std::string card_action_body(const domain::CardId& card, std::string_view action) {
    return "{\"card\":\"" + card.text() + "\",\"" + std::string(action) + "\":true}";
}

std::string update_check_body(bool check) {
    return check ? "{\"check\":true}" : "{\"check\":false}";
}

std::string workstation_updates_body(bool announce) {
    return announce ? "{\"announce\":true}" : "{\"announce\":false}";
}

// The choice's text is placed between the quotes unescaped, so domain::to_string must give plain
// characters for each choice.
std::string formatting_body(const domain::FormattingChoice& choice) {
    return "{\"formatting\":\"" + domain::to_string(choice) + "\"}";
}

// Keeps the order of `pairs` and copies ids and names into the rows, so the result does not depend
// on `devices` afterwards. Each pair scans the device list twice: 100 pairs over 50 devices take
// up to 10,000 comparisons.
std::vector<PairRow> pair_rows(const std::vector<app::RelayPair>& pairs,
                               const std::vector<domain::Device>& devices) {
    // Gives a pointer into `devices`, or null when the id is not there. No copy is made, so the
    // pointer is good only while that list is unchanged.
    auto find = [&](const domain::DeviceId& id) {
        auto found = std::ranges::find(devices, id, &domain::Device::id);
        return found == devices.end() ? nullptr : &*found;
    };
    std::vector<PairRow> rows;
    for (const auto& pair : pairs) {
        const auto* first = find(pair.pair.first);
        const auto* second = find(pair.pair.second);
        // One unknown side is enough to drop the pair, since a row needs both names.
        if (!first || !second) {
            continue;
        }
        rows.push_back(PairRow{.first = first->id,
                               .first_name = first->name,
                               .second = second->id,
                               .second_name = second->name,
                               .paired_at = pair.paired_at});
    }
    return rows;
}

}  // namespace velmarin::infra::admin
