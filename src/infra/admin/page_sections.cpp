/*
 * Builds the sections of the administrator's page as HTML strings. Each section function takes the
 * overview or the pairs, writes a heading and usually a table, and calls a row function for each
 * entry; where a list is absent or empty, the section is left out or replaced by a shorter one.
 * Changes are made through plain forms that post to paths under /admin. The small helpers for
 * buttons, radios and table heads insert their arguments as given, so escaping is up to the
 * callers. Relative times are measured from the `now` passed in.
 */
#include "infra/admin/page_sections.hpp"

#include <algorithm>
#include <variant>

#include "domain/timestamp.hpp"
#include "domain/version.hpp"
#include "infra/admin/admin_page.hpp"
#include "infra/text.hpp"

namespace velmarin::infra::admin {

namespace {

constexpr std::string_view kDash = "—";

// A form that posts to `action` with one submit button.
std::string post_button(std::string_view action, std::string_view label,
                        std::string_view css_class = {}) {
    // The action, label and class go in unescaped, so a caller must escape an id before building
    // the path. A post is used because browsers may fetch links ahead of time, and these buttons
    // change things.
    std::string form =
        "<form method=\"post\" action=\"" + std::string(action) + "\"><button type=\"submit\"";
    if (!css_class.empty()) {
        form += " class=\"" + std::string(css_class) + "\"";
    }
    form += ">" + std::string(label) + "</button></form>";
    return form;
}

// The cells are inserted as HTML. With action_cell set, an empty right-aligned heading is added
// over the button column; the total must match the cells its row function writes, or the columns
// shift.
std::string head_row(std::initializer_list<std::string_view> cells, bool action_cell) {
    std::string row = "<thead><tr>";
    for (auto cell : cells) {
        row += "<th>" + std::string(cell) + "</th>";
    }
    if (action_cell) {
        row += "<th class=\"right\"></th>";
    }
    return row + "</tr></thead>";
}

// The leading space lets the result follow directly after a quoted attribute value.
std::string checked(bool on) {
    return on ? " checked" : "";
}

// The name, or "unnamed" when there is none.
std::string name_cell_text(std::string_view name) {
    return "<strong>" +
           (name.empty() ? std::string("<span class=\"unknown\">unnamed</span>")
                         : escape_html(name)) +
           "</strong>";
}

// A cell with a time relative to now and the exact time as its title.
std::string time_cell(std::chrono::sys_seconds moment, std::chrono::sys_seconds now) {
    return "<td class=\"meta\" title=\"" + domain::format_timestamp(moment) + "\">" +
           relative_time_text(now, moment) + "</td>";
}

// Radios in one form share the name "on", so the browser lets one be chosen and sends its value.
// Both value and label are inserted as given, so the caller escapes them.
std::string radio(std::string_view value, bool chosen, std::string_view label) {
    return "<label><input type=\"radio\" name=\"on\" value=\"" + std::string(value) + "\"" +
           checked(chosen) + "> " + std::string(label) + "</label>";
}

bool is_speech(const app::CardView& card) {
    return card.role.kind == domain::CardRole::Kind::Speech;
}

// Used by both forms of the updates section. A browser leaves an unticked box out of the post, so
// switching the check off arrives as a form without the `check` field.
std::string update_check_form(bool asks_upstream) {
    return "<form method=\"post\" action=\"/admin/settings/update-check\" class=\"setting\">"
           "<label><input type=\"checkbox\" name=\"check\" value=\"on\"" +
           checked(asks_upstream) +
           "> Check online for a newer Velmarin server and new workstation installers</label>"
           "<button type=\"submit\">Save</button><p class=\"meta\">The check sends nothing about "
           "this server: no version, no identifier, no list of workstations. A newer server "
           "appears on the card above and is never installed by itself. A new workstation "
           "installer is downloaded so this server can hand it out. Unticked, nothing is "
           "fetched, and the installers already here are still handed out.</p></form>";
}

}  // namespace

std::string doing_text(const domain::CardRole& role) {
    using Kind = domain::CardRole::Kind;
    // No default label, so a compiler that warns about unhandled enum values can point out a new
    // kind here. The return after the switch covers a value outside the enum.
    switch (role.kind) {
        case Kind::Speech:
            // Lanes are the number of dictations the card takes at the same time: a role with 3
            // lanes reads "dictation, 3 at once".
            return "dictation, " + std::to_string(role.lanes) + " at once";
        case Kind::Formatting:
            return "AI formatting only";
        case Kind::Off:
            return "nothing, turned off";
        case Kind::TooSmall:
            return "nothing: too small for the speech model";
        case Kind::LeftOutIntegrated:
            return "nothing: built-in graphics, left for the rest of the machine";
        case Kind::ProcessorChosen:
            return "nothing: this server was started with --cpu";
        case Kind::NotACard:
            return "nothing";
    }
    return "nothing";
}

std::string_view stage_word(app::InstallStage stage) {
    switch (stage) {
        case app::InstallStage::Downloading:
            return "fetching";
        case app::InstallStage::Verifying:
            return "checking";
        case app::InstallStage::Extracting:
            return "unpacking";
        case app::InstallStage::Done:
            return "finishing";
    }
    // Reached only by a value outside the enum, which then reads like the first stage.
    return "fetching";
}

// Escapes the model id but not the action, label or class, which the callers here pass as
// literals.
std::string model_action_button(std::string_view model, std::string_view action,
                                std::string_view label, std::string_view css_class) {
    return post_button("/admin/models/" + escape_html(model) + "/" + std::string(action), label,
                       css_class);
}

// Shows one state, and the order of the tests decides which: a running install hides an earlier
// failure, a failure hides "installed", and leftover bytes count only for a model that is not
// installed.
std::string model_state(const app::CuratedModel& model) {
    const auto& row = model.model;
    if (model.installing) {
        const auto& progress = *model.installing;
        // A total of 0 in the progress stands for one not known yet, so the size from the model's
        // row is used in its place.
        const std::uint64_t total =
            progress.total_bytes != 0 ? progress.total_bytes : row.size_bytes;
        // 300 MB of 1200 MB gives 25. The min holds the bar at 100 percent when more bytes came
        // than were expected, and the test for 0 avoids a division by zero when neither size is
        // known. The text beside the bar shows the byte count without that cap.
        const std::uint64_t percent =
            total == 0 ? 0 : std::min(progress.downloaded_bytes, total) * 100 / total;
        return "<div class=\"meter\"><span style=\"width:" + std::to_string(percent) +
               "%\"></span></div><span class=\"meta\">" + std::string(stage_word(progress.stage)) +
               " — " + size_text(progress.downloaded_bytes) + " of " + size_text(total) + "</span>";
    }
    if (model.failure) {
        return "did not install<br><span class=\"meta\">" + escape_html(*model.failure) + "</span>";
    }
    if (row.installed) {
        return "installed";
    }
    if (row.downloaded_bytes > 0) {
        return "<span class=\"meta\">stopped at " + size_text(row.downloaded_bytes) + " of " +
               size_text(row.size_bytes) + "</span>";
    }
    return "<span class=\"unknown\">not installed</span>";
}

std::string model_row(const app::CuratedModel& model, bool can_install) {
    const auto& row = model.model;
    const auto& id = row.id.text();
    std::string html = "<tr><td><strong>" + escape_html(row.display_name) + "</strong>";
    if (row.recommended) {
        html += " <span class=\"badge active\">Recommended</span>";
    }
    html += "<br><span class=\"meta\">" + escape_html(row.needed_ram) + "</span>";
    if (!row.description.empty()) {
        html += "<br><span class=\"meta about\">" + escape_html(row.description) + "</span>";
    }
    html += "</td><td>" + size_text(row.size_bytes) + "</td>";
    html += "<td>" + model_state(model) + "</td>";
    // Written whether or not the model is installed, so the ruling can be made ahead of an
    // install. An unticked box sends no `offer` field, which is how "not offered" arrives.
    html += "<td><form method=\"post\" action=\"/admin/models/" + escape_html(id) +
            "/offer\" class=\"ruling\"><label><input type=\"checkbox\" name=\"offer\" "
            "value=\"on\"" +
            checked(model.offered) +
            "> offered</label><button type=\"submit\">Save</button></form></td>";
    html += "<td class=\"right\">";
    // The order matters: while an install runs, Stop is the one button, even if the model is
    // already on the disk. An installed model that is not removable gets a note in place of a
    // button, and the cell stays empty when the model is absent and this server cannot install.
    if (model.installing) {
        html += model_action_button(id, "cancel", "Stop", "");
    } else if (row.installed && row.removable) {
        html += model_action_button(id, "remove", "Remove", "");
    } else if (row.installed) {
        html += "<span class=\"meta\">kept by hand</span>";
    } else if (can_install) {
        // Both labels post the same "install" action; bytes left by an earlier try change just the
        // word.
        html += model_action_button(id, "install", row.downloaded_bytes > 0 ? "Resume" : "Install",
                                    "go");
    }
    html += "</td></tr>";
    return html;
}

// Picks the models of one kind and keeps their order.
std::string model_table(std::span<const app::CuratedModel> models, domain::ModelKind kind,
                        std::string_view heading, bool can_install) {
    std::string rows;
    for (const auto& model : models) {
        if (model.model.kind == kind) {
            rows += model_row(model, can_install);
        }
    }
    // No rows means no table, so a heading does not stand over an empty one.
    if (rows.empty()) {
        return {};
    }
    // Four headings and the action column match the five cells of model_row.
    return "<h3 class=\"sub\">" + escape_html(heading) + "</h3><table>" +
           head_row({"Model", "Size", "State", "Workstations"}, true) + "<tbody>" + rows +
           "</tbody></table>";
}

std::string models_section(const app::AdminOverview& overview) {
    // get_if gives null when `models` holds something other than the list; that case and an empty
    // list both leave the section out.
    const auto* models = std::get_if<std::vector<app::CuratedModel>>(&overview.models);
    if (!models || models->empty()) {
        return {};
    }
    std::string section = "<section class=\"panel\"><h2>Models</h2><p class=\"meta\">";
    // The text and the install buttons depend on the same flag, so the page does not promise an
    // install that its rows do not offer.
    section += overview.can_install_models
                   ? "Installing one takes several minutes and it keeps going if you leave this "
                     "page. Unticking a model leaves it on the disk and takes it away from the "
                     "workstations."
                   : "This server was started without a way to fetch models, so it can only "
                     "serve what is already in its model directory. Unticking one takes it away "
                     "from the workstations.";
    section += "</p>";
    // One call for each kind shown. A model of a kind without a call here would not appear on the
    // page.
    section += model_table(*models, domain::ModelKind::Transcription, "Transcription",
                           overview.can_install_models);
    section += model_table(*models, domain::ModelKind::Instruct, "Formatting",
                           overview.can_install_models);
    section += "</section>";
    return section;
}

// `fixed` removes the buttons when the command line settled the cards, and `more_than_one` allows
// "Move up", which has no meaning for a single card.
std::string card_row(const app::CardView& card, bool fixed, bool more_than_one) {
    // Escaped once and used both as text and inside the action paths.
    const auto id = escape_html(card.card.id.text());
    std::string html = "<tr><td><code>" + escape_html(card.card.description) +
                       "</code><br><span class=\"meta\">" + id + "</span></td>";
    html += "<td>" + size_text(card.card.total_bytes) + "</td>";
    html += "<td>" + doing_text(card.role);
    // One note at most, the most pressing first: a failed card that is also draining shows its
    // failure.
    if (card.failure) {
        html += "<br><span class=\"meta\">" + escape_html(*card.failure) + "</span>";
    } else if (card.draining) {
        html +=
            "<br><span class=\"meta\">draining: it takes nothing new and is finishing what it "
            "holds</span>";
    } else if (card.is_new) {
        html += "<br><span class=\"meta\">new to this server</span>";
    }
    html += "</td><td>";
    // Running work is counted against lanes, which count for dictation alone here; other roles get
    // a dash. A speech card with 1 of its 3 lanes in use reads "1 of 3".
    if (is_speech(card)) {
        html += std::to_string(card.running) + " of " + std::to_string(card.role.lanes);
    } else {
        html += kDash;
    }
    html += "</td><td class=\"right\">";
    if (!fixed) {
        const std::string path = "/admin/cards/" + id;
        // A card that is turned off can just be turned on again. All other roles get "Turn off",
        // including those doing nothing for another reason.
        if (card.role.kind == domain::CardRole::Kind::Off) {
            html += post_button(path + "/on", "Turn on");
        } else {
            if (more_than_one) {
                html += post_button(path + "/up", "Move up");
            }
            html += post_button(path + "/off", "Turn off", "go");
        }
    }
    html += "</td></tr>";
    return html;
}

// A card that is remembered but not in the machine. It fills the same five columns as card_row,
// with a dash for the memory and an empty Busy cell, because both rows share one table.
std::string forget_row(const app::MissingCard& card, bool fixed) {
    const auto id = escape_html(card.id.text());
    std::string html = "<tr><td><code>" + id + "</code><br><span class=\"meta\">" +
                       escape_html(card.description) + "</span></td><td>" + std::string(kDash) +
                       "</td><td>not in this machine</td><td></td>" + "<td class=\"right\">";
    if (!fixed) {
        html += post_button("/admin/cards/" + id + "/forget", "Forget");
    }
    html += "</td></tr>";
    return html;
}

// The kind is tested before card_id(), so the id is read only from a choice that names a card.
std::string formatting_choice(const domain::FormattingChoice& preference,
                              const app::CardView& card) {
    // Card ids are a-z, 0-9 and "-", so the value needs no escaping.
    const bool chosen = preference.kind() == domain::FormattingChoice::Kind::Card &&
                        preference.card_id() == card.card.id;
    return radio(card.card.id.text(), chosen, escape_html(card.card.description));
}

std::string cards_section(const app::AdminOverview& overview) {
    // Without card information the whole section is left out, including the processor and
    // formatting parts.
    if (!overview.cards) {
        return {};
    }
    const auto& cards = *overview.cards;
    // fixed_by holds the text that names what settled the cards, and its mere presence switches
    // off the controls in the rows and in the formatting part.
    const bool fixed = cards.fixed_by.has_value();
    const bool more_than_one = cards.cards.size() > 1;
    std::string section = "<section class=\"panel\"><h2>Graphics cards</h2>";
    if (fixed) {
        section += "<p class=\"meta\">This server was started with " +
                   escape_html(*cards.fixed_by) +
                   ", so what each card does is settled on the command line and cannot be "
                   "changed here.</p>";
    } else if (more_than_one) {
        section +=
            "<p class=\"meta\">Work fills the cards in this order. Moving one up sends the next "
            "dictation to it first.</p>";
    }
    section += "<table>" + head_row({"Card", "Memory", "Doing", "Busy"}, true) + "<tbody>";
    // Cards that are present come first, in the order the work fills them, so "Move up" matches
    // what is seen; the missing ones follow.
    for (const auto& card : cards.cards) {
        section += card_row(card, fixed, more_than_one);
    }
    for (const auto& card : cards.missing) {
        section += forget_row(card, fixed);
    }
    section += "</tbody></table>";
    // Both tests are needed: a processor entry with 0 lanes runs no speech, and the line would
    // read "0 of 0".
    if (cards.processor && cards.processor->lanes > 0) {
        section += "<p class=\"meta\">Speech is running on the processor: " +
                   std::to_string(cards.processor->running) + " of " +
                   std::to_string(cards.processor->lanes) +
                   " at once. That is about eight times slower than a card.</p>";
    }
    if (cards.formatting_available) {
        // With the cards fixed, the place of the formatting pass is stated as a fact, and an
        // absent formatting card means the processor. Otherwise the same choice is offered as a
        // form.
        if (fixed) {
            section += "<p class=\"meta\">AI formatting runs on " +
                       (cards.formatting_card ? escape_html(cards.formatting_card->id.text())
                                              : std::string("the processor")) +
                       ".</p>";
        } else {
            using Kind = domain::FormattingChoice::Kind;
            section +=
                "<form method=\"post\" action=\"/admin/settings/formatting\" class=\"setting\">"
                "<p class=\"meta\">Where the AI formatting pass runs. It reads a report once, "
                "where dictation runs continuously, so a card of its own is only worth it when "
                "there are two.</p>";
            section += radio("auto", cards.formatting.kind() == Kind::Auto,
                             "Automatically: a card of its own once there are two");
            section +=
                radio("processor", cards.formatting.kind() == Kind::Processor, "On the processor");
            // Offers the cards that do dictation or formatting. One that is off, too small or left
            // out gets no radio, so the pass cannot be sent to it from here.
            for (const auto& card : cards.cards) {
                if (is_speech(card) || card.role.kind == domain::CardRole::Kind::Formatting) {
                    section += formatting_choice(cards.formatting, card);
                }
            }
            section += "<button type=\"submit\">Save</button></form>";
        }
        // Inside the formatting part, so the warning is shown with or without the form but not
        // when formatting is unavailable.
        if (cards.warning) {
            section += "<p class=\"problem\">" + escape_html(*cards.warning) + "</p>";
        }
    }
    section += "</section>";
    return section;
}

std::string installer_row(const app::ClientInstaller& installer) {
    // The platform's name is both the cell's text and the last part of the download path, so a
    // change in to_string also changes the link.
    const auto platform = std::string(domain::to_string(installer.release.platform));
    std::string html = "<tr><td>" + platform + "</td><td><code>" +
                       escape_html(installer.release.file_name) + "</code></td><td>" +
                       escape_html(installer.release.version) + "</td>";
    // A path means the file is on this server, and just then is a link written. Without one the
    // row still shows the release's name and version and says that it is being fetched.
    if (installer.path) {
        html += "<td>" + size_text(installer.release.size_bytes) +
                " ready</td><td class=\"right\"><a class=\"button\" href=\"/admin/clients/" +
                platform + "\" download>Download</a></td>";
    } else {
        html +=
            "<td>still being fetched</td><td class=\"right\"><span class=\"unknown\">not here "
            "yet</span></td>";
    }
    html += "</tr>";
    return html;
}

std::string updates_section(const app::AdminOverview& overview) {
    // With no installers to list, the check setting is still shown, under a shorter heading;
    // otherwise it could not be switched on from this page while the list is empty.
    if (overview.clients.empty()) {
        return "<section class=\"panel\"><h2>Updates</h2>" +
               update_check_form(overview.asks_upstream) + "</section>";
    }
    std::string section =
        "<section class=\"panel\"><h2>Workstation updates</h2><p class=\"meta\">What this server "
        "hands to the practice's workstations. A workstation asks it directly; download here to "
        "install one by hand.</p><table>";
    section += head_row({"Platform", "File", "Version", "State"}, true) + "<tbody>";
    for (const auto& installer : overview.clients) {
        section += installer_row(installer);
    }
    section += "</tbody></table>";
    // A form apart from the update check below it, so saving one box does not send the state of
    // the other.
    section +=
        "<form method=\"post\" action=\"/admin/settings/workstation-updates\" "
        "class=\"setting\"><label><input type=\"checkbox\" name=\"announce\" value=\"on\"" +
        checked(overview.announce_to_workstations) +
        "> Tell workstations when an update is waiting</label><button "
        "type=\"submit\">Save</button><p class=\"meta\">Leave this off where the people using "
        "the workstations cannot install software. This server still holds the installers, and "
        "this page still hands them out.</p></form>";
    section += update_check_form(overview.asks_upstream);
    section += "</section>";
    return section;
}

// One row of seven cells, matching the headings in workstations_section. Cells without a value are
// still written, so the columns stay in line.
std::string device_row(const domain::Device& device, std::chrono::sys_seconds now,
                       std::string_view server_version) {
    const bool active = device.status == domain::DeviceStatus::Active;
    // The status text doubles as a CSS class on the row and on the badge, so new wording in
    // to_string also needs a change in the stylesheet.
    const std::string status(domain::to_string(device.status));
    const auto id = escape_html(device.id.text());
    std::string html = "<tr class=\"" + status + "\"><td>" + name_cell_text(device.name);
    if (!device.user_hint.empty()) {
        html += "<br><span class=\"meta\">" + escape_html(device.user_hint) + "</span>";
    }
    html += "<br><span class=\"meta id\">" + id + "</span></td>";
    html += "<td><span class=\"badge " + status + "\">" + status + "</span></td>";
    html += "<td class=\"id\">" + escape_html(device.hwid) + "</td>";
    html += "<td class=\"meta\">";
    if (!device.client_version) {
        html += "<span class=\"unknown\">not said</span>";
    } else {
        // A version is marked as behind only if both parse and the workstation's is lower: 1.4.0
        // against a server at 1.5.0 is marked, while an equal or newer one is not. A version that
        // does not parse is shown as it was reported, without a mark.
        const auto theirs = domain::parse_version(*device.client_version);
        const auto ours = domain::parse_version(server_version);
        if (theirs && ours && *theirs < *ours) {
            html += "<span class=\"behind\" title=\"this server is " + escape_html(server_version) +
                    "\">" + escape_html(*device.client_version) + "</span>";
        } else {
            html += escape_html(*device.client_version);
        }
    }
    html += "</td>";
    html += time_cell(device.enrolled_at, now);
    if (device.last_seen_at) {
        html += time_cell(*device.last_seen_at, now);
    } else {
        html += "<td class=\"meta\" title=\"\"><span class=\"unknown\">never</span></td>";
    }
    html += "<td class=\"act\">";
    // Revoke is offered for active devices alone; the cell around it is written either way.
    if (active) {
        html += post_button("/admin/devices/" + id + "/revoke", "Revoke");
    }
    html += "</td></tr>";
    return html;
}

std::string workstations_section(const app::AdminOverview& overview, std::chrono::sys_seconds now) {
    if (overview.devices.empty()) {
        return "<section><h2>Workstations</h2><div class=\"card empty\"><p class=\"lead\">None "
               "has enrolled yet.</p><p class=\"meta\">A workstation joins with the code "
               "above.</p></div></section>";
    }
    // Counts the active devices while the table lists them all, so three active and one revoked
    // read "3 active" above four rows.
    const auto active =
        std::ranges::count(overview.devices, domain::DeviceStatus::Active, &domain::Device::status);
    std::string section =
        "<section><h2>Workstations <span class=\"count\">" + std::to_string(active) +
        " active</span></h2><div class=\"scroll\">"
        "<table>" +
        head_row({"Name", "Status", "Machine", "Version", "Enrolled", "Last seen", ""}, false) +
        "<tbody>";
    for (const auto& device : overview.devices) {
        section += device_row(device, now, overview.server.version);
    }
    section += "</tbody></table></div></section>";
    return section;
}

// Names one pair by its two ids. The Unpair path carries them as first and then second, in the
// order the pair holds them.
std::string pair_row(const PairRow& pair, std::chrono::sys_seconds now) {
    const auto first = escape_html(pair.first.text());
    const auto second = escape_html(pair.second.text());
    // A workstation without a name shows "unnamed", so the id below it is what tells two such rows
    // apart.
    std::string html = "<tr><td>" + name_cell_text(pair.first_name) +
                       "<br><span class=\"meta id\">" + first + "</span></td><td>" +
                       name_cell_text(pair.second_name) + "<br><span class=\"meta id\">" + second +
                       "</span></td>";
    html += time_cell(pair.paired_at, now);
    html += "<td class=\"act\">" +
            post_button("/admin/pairs/" + first + "/" + second + "/break", "Unpair") + "</td></tr>";
    return html;
}

std::string sharing_section(std::span<const PairRow> pairs, std::chrono::sys_seconds now) {
    // The empty case explains how pairing is done, because this page has no form for it; here
    // pairs can only be broken.
    if (pairs.empty()) {
        return "<section><h2>Sharing</h2><div class=\"card empty\"><p class=\"lead\">No "
               "workstations are paired.</p><p class=\"meta\">Two of them pair from their own "
               "settings pages, with four digits read out between the rooms. Being enrolled here "
               "is not enough, and is not meant to be.</p></div></section>";
    }
    std::string section = "<section><h2>Sharing <span class=\"count\">" +
                          std::to_string(pairs.size()) +
                          " paired</span></h2><div class=\"scroll\"><table>" +
                          head_row({"Workstation", "Workstation", "Paired", ""}, false) + "<tbody>";
    for (const auto& pair : pairs) {
        section += pair_row(pair, now);
    }
    section += "</tbody></table></div></section>";
    return section;
}

std::string history_row(const app::AuditRecord& record, std::chrono::sys_seconds now) {
    // Refused secrets and refused enrolments stand out by reusing the "revoked" badge class of the
    // workstation table; the rest get "active". A new event looks ordinary until it is added here.
    const bool alarming = record.event == app::audit_event::kSecretRejected ||
                          record.event == app::audit_event::kEnrolmentRefused;
    std::string html = "<tr>" + time_cell(record.at, now);
    html += "<td><span class=\"badge " + std::string(alarming ? "revoked" : "active") + "\">" +
            escape_html(record.event) + "</span></td>";
    // A record may belong to no workstation, in which case the cell is left empty.
    html +=
        "<td class=\"id\">" + (record.device ? escape_html(record.device->text()) : "") + "</td>";
    html += "<td class=\"meta\">" + escape_html(record.detail) + "</td></tr>";
    return html;
}

std::string activity_section(const app::AdminOverview& overview, std::chrono::sys_seconds now) {
    const auto* records = std::get_if<std::vector<app::AuditRecord>>(&overview.history);
    // No list or an empty one leaves the section out, unlike Workstations and Sharing, which
    // explain how to begin.
    if (!records || records->empty()) {
        return {};
    }
    std::string section = "<section><h2>Recent activity</h2><div class=\"scroll\"><table>" +
                          head_row({"When", "What", "Workstation", "Detail"}, false) + "<tbody>";
    // Rows keep the order of the records; nothing is sorted or cut here.
    for (const auto& record : *records) {
        section += history_row(record, now);
    }
    section += "</tbody></table></div></section>";
    return section;
}

}  // namespace velmarin::infra::admin
