/*
 * Builds the administrator page as one HTML string from an overview snapshot, the list of pairs
 * and one moment taken as now. render_admin_page joins the sections made here with those from
 * page_sections.hpp, then wraps them in the head, styles, header, footer and script. Small helpers
 * turn dates, ages, sizes and uptimes into short texts. Markup is put together by plain
 * concatenation, so each value from outside must go through escape_html exactly once, at the place
 * where it is inserted.
 */
#include "infra/admin/admin_page.hpp"

#include <cstdio>
#include <variant>

#include "domain/timestamp.hpp"
#include "infra/admin/page_sections.hpp"
#include "infra/admin/pages.hpp"
#include "infra/text.hpp"

namespace velmarin::infra::admin {

namespace {

// The runs of spaces inside some of these texts are part of them; a browser shows each run as one
// space.
constexpr std::string_view kAuthorityTitle = "This server's certificate authority is running out.";
constexpr std::string_view kAuthorityBefore =
    "Every workstation was pinned to it when it enrolled, and all of them                      "
    "will stop "
    "trusting this server on ";
constexpr std::string_view kAuthorityAfter =
    ". There is no way to renew it                      in place: ask before that date, not after.";
constexpr std::string_view kDiskLowTitle = "The disk is nearly full.";
constexpr std::string_view kDiskLowText =
    "Downloading another model will be refused, and a full disk eventually stops              this "
    "server writing anything at all. Free some space on the volume holding the              data "
    "and "
    "model directories.";
constexpr std::string_view kNoModelTitle = "No model is available.";
constexpr std::string_view kNoModelText =
    "Nothing can be transcribed until one is. The Models section below says what              this "
    "server holds and whether workstations are being offered it.";
// The title is shared by both forms of the fault box; the text below it is used only when the
// condition carries no reason.
constexpr std::string_view kFaultTitle = "This server has reported an internal fault.";
constexpr std::string_view kFaultText =
    "It recovered and is answering normally, so nothing is broken right now. If the              "
    "count "
    "keeps climbing, the log under the data directory is what to send on.";
constexpr std::string_view kProcessorTitle = "This server is transcribing on the processor.";
constexpr std::string_view kCardGoneTitle = "A graphics card this server was using has gone.";

// Adds a Copy button after each element that has a data-copy attribute; the attribute's value
// names the thing in the button's tooltip, and the element's trimmed text is what gets copied. The
// browser's clipboard interface works only in a secure context, so on plain HTTP, or when it
// refuses, a hidden text area and execCommand do the copying. If that fails too, the button shows
// Ctrl+C. Each click clears the earlier timer, so the label stays for a full two seconds after the
// last one. The text goes into the page unescaped and must never contain a closing script tag.
constexpr std::string_view kScript = R"js(
(function () {
  function fallbackCopy(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.top = '-1000px';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    var copied = false;
    try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
    document.body.removeChild(area);
    return copied ? Promise.resolve() : Promise.reject(new Error('not copied'));
  }
  function copy(text) {
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(function () { return fallbackCopy(text); });
    }
    try { return fallbackCopy(text); } catch (e) { return Promise.reject(e); }
  }
  var sources = document.querySelectorAll('[data-copy]');
  Array.prototype.forEach.call(sources, function (source) {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'copy';
    button.textContent = 'Copy';
    button.title = 'Copy the ' + source.getAttribute('data-copy');
    var timer = null;
    function show(text, done) {
      button.textContent = text;
      if (done) { button.classList.add('done'); } else { button.classList.remove('done'); }
      if (timer !== null) { clearTimeout(timer); }
      timer = setTimeout(function () {
        timer = null;
        button.textContent = 'Copy';
        button.classList.remove('done');
      }, 2000);
    }
    button.addEventListener('click', function () {
      copy(source.textContent.trim()).then(
        function () { show('Copied', true); },
        function () { show('Ctrl+C', false); });
    });
    source.insertAdjacentElement('afterend', button);
  });
})();
)js";

// Both arguments go in as HTML, unescaped, so callers must escape whatever is not a fixed text.
// That also lets a text carry markup.
std::string problem_box(std::string_view title, std::string_view text) {
    return "<div class=\"problem\"><strong>" + std::string(title) + "</strong><p>" +
           std::string(text) + "</p></div>";
}

// Starts in lower case because both processor messages use it in the middle of a sentence.
std::string restart_text(const app::ComputeFacts& compute) {
    return compute.service_managed ? "restart the Velmarin service" : "restart this server";
}

// An empty string means no box, so a condition that lacks the facts its text needs simply adds
// nothing to the page. The switch has no default, which lets the compiler warn when a new kind is
// left out; the return after it covers a value outside the enumeration.
std::string condition_box(const app::Condition& condition, const app::ServerFacts& server,
                          std::chrono::sys_seconds now) {
    using Kind = app::ConditionKind;
    switch (condition.kind) {
        case Kind::AuthorityExpiring:
            if (!condition.deadline) {
                return {};
            }
            // Gives the date and the distance together, such as "2027-03-01, in 2 months", so the
            // reader need not work out how near it is.
            return problem_box(kAuthorityTitle, std::string(kAuthorityBefore) +
                                                    date_text(*condition.deadline) + ", " +
                                                    relative_time_text(now, *condition.deadline) +
                                                    std::string(kAuthorityAfter));
        case Kind::DiskLow:
            return problem_box(kDiskLowTitle, kDiskLowText);
        case Kind::NoModelInstalled:
            return problem_box(kNoModelTitle, kNoModelText);
        case Kind::InternalFault:
            // A fault with a reason has not recovered: the reason says what is failing.
            return problem_box(kFaultTitle, condition.reason ? escape_html(*condition.reason)
                                                             : std::string(kFaultText));
        case Kind::AcceleratorMissing: {
            if (!server.compute) {
                return {};
            }
            const auto& compute = *server.compute;
            // Without a card name the machine shows no card at all, so the advice is about a
            // broken driver or a removed card. With a name the card is there but idle, so the
            // advice is to restart first.
            if (!compute.card) {
                return problem_box(
                    kProcessorTitle,
                    "This server was installed with a graphics build and no card is answering. "
                    "Every take still comes back, about eight times slower. Either the driver is "
                    "broken or the card has been removed. If that was on purpose, " +
                        restart_text(compute) + " with --cpu and this will stop saying so.");
            }
            return problem_box(kProcessorTitle,
                               "There is a " + escape_html(*compute.card) +
                                   " in this machine and nothing is using it. Every take still "
                                   "comes back, about eight times slower. A graphics driver "
                                   "update is the usual cause: " +
                                   restart_text(compute) +
                                   ", and look at the driver if that does not find it.");
        }
        case Kind::CardMissing: {
            if (!server.compute) {
                return {};
            }
            std::string names;
            // Each name is escaped on its own and joined with ", ", so two missing cards read "A,
            // B" inside one box.
            for (const auto& name : server.compute->missing_cards) {
                if (!names.empty()) {
                    names += ", ";
                }
                names += escape_html(name);
            }
            return problem_box(
                kCardGoneTitle,
                names +
                    " is not in this machine any more, so dictation is sharing whatever is left. "
                    "Every take still comes back. If the card was removed on purpose, the "
                    "Graphics cards section below has a Forget button that stops this saying so.");
        }
        case Kind::UpdateAvailable:
            // A newer version shows on the This server card instead.
            return {};
    }
    return {};
}

// The device text of the This server card.
std::string compute_text(const app::ComputeFacts& compute) {
    if (compute.by_choice) {
        return "processor only, as asked";
    }
    if (!compute.accelerated) {
        return escape_html(compute.backend);
    }
    if (*compute.accelerated) {
        if (!compute.devices.empty() && !compute.devices.front().name.empty()) {
            return escape_html(compute.devices.front().name);
        }
        return escape_html(compute.backend);
    }
    return "processor only";
}

}  // namespace

// The same bytes that render_admin_page puts between its script tags, so a caller can rely on the
// two being identical.
std::string_view admin_script() {
    return kScript;
}

// An empty deployment name leaves the chip out instead of drawing an empty one.
std::string page_header(std::string_view deployment) {
    std::string header =
        "<header><div class=\"bar\"><h1 class=\"brand\"><span class=\"mark\"></span>Velmarin"
        "</h1>";
    if (!deployment.empty()) {
        header +=
            "<span class=\"chip\" title=\"deployment\">" + escape_html(deployment) + "</span>";
    }
    header += "</div></header>";
    return header;
}

// Works on the distance and the direction separately, so past and future share one set of limits.
// Division rounds down: 119 seconds ago is "1 minute ago" and 7,200 seconds ahead is "in 2 hours".
// A month counts as 30 days and a year as 365, so 364 days read "12 months". Each limit equals the
// divisor of the next unit, so n is at least 1.
std::string relative_time_text(std::chrono::sys_seconds now, std::chrono::sys_seconds moment) {
    const bool future = moment >= now;
    const std::int64_t d = future ? (moment - now).count() : (now - moment).count();
    if (d < 60) {
        // A distance of zero counts as future above, yet reads "just now"; only 1 to 59 seconds
        // ahead read "in a moment".
        return d > 0 && future ? "in a moment" : "just now";
    }
    std::int64_t n = 0;
    std::string unit;
    if (d < 3'600) {
        n = d / 60;
        unit = "minute";
    } else if (d < 86'400) {
        n = d / 3'600;
        unit = "hour";
    } else if (d < 2'592'000) {
        n = d / 86'400;
        unit = "day";
    } else if (d < 31'536'000) {
        n = d / 2'592'000;
        unit = "month";
    } else {
        n = d / 31'536'000;
        unit = "year";
    }
    if (n != 1) {
        unit += "s";
    }
    const std::string count = std::to_string(n);
    return future ? "in " + count + " " + unit : count + " " + unit + " ago";
}

std::string date_text(std::chrono::sys_seconds moment) {
    auto text = domain::format_timestamp(moment);
    // The "unknown" that format_timestamp can return holds no capital T, so find gives npos and
    // the whole word is kept.
    return text.substr(0, text.find('T'));
}

// Counts in powers of two although the labels say GB and MB: 1,610,612,736 bytes read "1.5 GB".
// Below 1 GB the value is cut to whole megabytes, so one byte less than 1 GB reads "1023 MB" and
// anything under 1 MB reads "0 MB".
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kGib = 1ULL << 30;
    if (bytes >= kGib) {
        char text[48];
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / kGib);
        return text;
    }
    return std::to_string(bytes >> 20) + " MB";
}

// Each unit is kept well past the point where the next one would start, so that rounding down
// loses less: 90 seconds read "90s" and 91 read "1m", 5,400 read "90m" and 5,401 read "1h". Days
// begin above 48 hours, so the count there is at least 2 and the fixed plural is right.
std::string uptime_text(std::uint64_t seconds) {
    if (seconds <= 90) {
        return std::to_string(seconds) + "s";
    }
    if (seconds <= 5'400) {
        return std::to_string(seconds / 60) + "m";
    }
    if (seconds <= 172'800) {
        return std::to_string(seconds / 3'600) + "h";
    }
    return std::to_string(seconds / 86'400) + " days";
}

// Conditions come first, in the order the overview lists them. history and models each hold either
// their data or a failure text; a string in one of them means that part could not be read, and it
// gets a box of its own while the rest of the page is still drawn. With nothing wrong the result
// is empty.
std::string problems_section(const app::AdminOverview& overview, std::chrono::sys_seconds now) {
    std::string boxes;
    for (const auto& condition : overview.server.conditions) {
        boxes += condition_box(condition, overview.server, now);
    }
    if (const auto* failure = std::get_if<std::string>(&overview.history)) {
        boxes += problem_box("History", escape_html(*failure));
    }
    if (const auto* failure = std::get_if<std::string>(&overview.models)) {
        boxes += problem_box("Models", escape_html(*failure));
    }
    return boxes;
}

// Facts the server may lack are optional here. An unknown disk is said in words, while missing
// compute facts, a newer version or an authority date just leave their line out.
std::string top_cards_section(const app::AdminOverview& overview) {
    const auto& server = overview.server;
    std::string cards = "<section class=\"cards\">";
    cards +=
        "<div class=\"card\"><h2>Enrolment code</h2><p class=\"pair\"><code class=\"code\" "
        "data-copy=\"enrolment code\">" +
        escape_html(overview.enrolment_code) +
        "</code></p><p class=\"meta\">Code to onboard a new workstation.</p></div>";
    cards += "<div class=\"card\"><h2>This server</h2>";
    cards += "<p class=\"figure\">" + escape_html(server.version) + "</p>";
    cards += "<p class=\"meta\">up " + uptime_text(app::uptime_seconds(server)) + "</p>";
    cards += "<p class=\"meta\">";
    cards += server.disk
                 ? size_text(server.disk->available) + " free of " + size_text(server.disk->total)
                 : std::string("disk unknown");
    cards += "</p>";
    if (server.compute) {
        // The backend goes in the tooltip because compute_text may show a device name or a fixed
        // phrase in its place.
        cards += "<p class=\"meta\" title=\"" + escape_html(server.compute->backend) + "\">" +
                 compute_text(*server.compute) + "</p>";
    }
    // This line is where an available update shows; condition_box gives no box for it.
    if (server.newer_version) {
        cards +=
            "<p class=\"meta newer\">" + escape_html(*server.newer_version) + " is available</p>";
    }
    if (server.authority_expires_at) {
        cards += "<p class=\"meta\" title=\"" +
                 domain::format_timestamp(*server.authority_expires_at) + "\">authority until " +
                 date_text(*server.authority_expires_at) + "</p>";
    }
    cards += "</div></section>";
    return cards;
}

std::string password_section() {
    // Holds whatever kPasswordMinimum is, as text. Both minlength attributes and the sentence
    // below use it, so the form and its explanation change together.
    const std::string twelve = std::to_string(kPasswordMinimum);
    std::string section =
        "<section class=\"panel\"><h2>Administrator password</h2><form method=\"post\" "
        "action=\"/admin/password\" class=\"stack\">";
    section +=
        "<label>Current password<input type=\"password\" name=\"current\" "
        "autocomplete=\"current-password\" required></label>";
    section +=
        "<label>New password<input type=\"password\" name=\"new\" autocomplete=\"new-password\" "
        "minlength=\"" +
        twelve + "\" required></label>";
    section +=
        "<label>New password again<input type=\"password\" name=\"confirm\" "
        "autocomplete=\"new-password\" minlength=\"" +
        twelve + "\" required></label>";
    section += "<button type=\"submit\">Change it</button>";
    section += "<p class=\"meta\">At least " + twelve +
               " characters. Your browser will ask you for the new one on the next page, and the "
               "old one stops working the moment you press this.</p>";
    section +=
        "<p class=\"meta\">Nothing here can tell you what the password is, and nothing prints it "
        "anywhere. If it goes missing, somebody at the server itself can set a new one with "
        "<code>--set-admin-password</code>.</p>";
    section += "</form></section>";
    return section;
}

// The order of the calls is the order of the sections on the page, with problems at the top. One
// now is passed to every part that shows ages and to the footer, so all relative times on a page
// agree with the moment it says it was rendered.
std::string render_admin_page(const app::AdminOverview& overview, const std::vector<PairRow>& pairs,
                              std::chrono::sys_seconds now) {
    std::string main;
    main += problems_section(overview, now);
    main += top_cards_section(overview);
    main += models_section(overview);
    main += cards_section(overview);
    main += updates_section(overview);
    main += password_section();
    main += workstations_section(overview, now);
    main += sharing_section(pairs, now);
    main += activity_section(overview, now);

    std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    // The charset is declared ahead of the title, which holds a character outside ASCII.
    page += "<title>Velmarin — " + escape_html(overview.deployment) + "</title><style>";
    page += stylesheet();
    page += "</style></head><body>";
    page += page_header(overview.deployment);
    page += "<main>" + main + "</main>";
    page +=
        "<footer><p class=\"meta\">Rendered " + domain::format_timestamp(now) + ".</p></footer>";
    page += "<script>";
    // Inserted as it stands: a browser does not decode HTML entities inside a script element, so
    // escaping would break the code.
    page += kScript;
    page += "</script></body></html>\n";
    return page;
}

}  // namespace velmarin::infra::admin
