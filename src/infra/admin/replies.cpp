/*
 * Turns request text into typed values and outcomes into replies, without touching stores or
 * sockets. On the way in, header and body readers pick out single values, and the path parsers
 * split a path into an id, an action and a flag telling the API form from the browser form. That
 * flag comes back on the way out, where it chooses between JSON and a page or redirect. The JSON
 * builders share one error body, so API errors have the same shape.
 */
#include "infra/admin/replies.hpp"

#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"
#include "infra/admin/pages.hpp"

namespace velmarin::infra::admin {

namespace {

// Decodes a plus to a space and %XX to one byte, so "a%2Bb+c" becomes "a+b c". An escape that is
// cut short or not hexadecimal stays as written: "5%" remains "5%". UTF-8 is repaired only after
// the whole value is decoded, because one character may be spread over several escapes.
std::string decode_form_value(std::string_view value) {
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && domain::hex_digit_value(value[i + 1]) >= 0 &&
                   domain::hex_digit_value(value[i + 2]) >= 0) {
            bytes += char(domain::hex_digit_value(value[i + 1]) * 16 +
                          domain::hex_digit_value(value[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return domain::lossy_utf8(bytes);
}

// The rest of the path after whichever prefix matches, API first, and whether it was the API's.
std::optional<std::pair<std::string_view, bool>> after_prefix(std::string_view path,
                                                              std::string_view api,
                                                              std::string_view form) {
    // Neither prefix of a pair used here begins with the other, so at most one can match.
    if (path.starts_with(api)) {
        return std::pair{path.substr(api.size()), true};
    }
    if (path.starts_with(form)) {
        return std::pair{path.substr(form.size()), false};
    }
    return std::nullopt;
}

bool allowed_in_file_name(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '+';
}

}  // namespace

// The lookup does not fold case, so callers pass the name in lower case. The value is returned as
// a copy and may outlive the request.
std::optional<std::string> header_value(const AdminRequest& request, std::string_view name) {
    auto found = request.headers.find(std::string(name));
    if (found == request.headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Searches for the type inside the header value, so a trailing "; charset=utf-8" does not matter.
bool is_form_post(const AdminRequest& request) {
    auto type = header_value(request, "content-type");
    return type && type->find("x-www-form-urlencoded") != std::string::npos;
}

bool wants_json(const AdminRequest& request) {
    auto accept = header_value(request, "accept");
    return accept && accept->find("application/json") != std::string::npos;
}

// A field that is present but empty, as in "name=", gives an empty string, while a missing field
// gives none. On the non-form path a blank body counts as missing.
std::optional<std::string> form_field(const AdminRequest& request, std::string_view name) {
    if (!is_form_post(request)) {
        auto trimmed = domain::trim_white_space(request.body);
        if (trimmed.empty()) {
            return std::nullopt;
        }
        return std::string(trimmed);
    }
    std::string_view rest = request.body;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        // Without a further ampersand amp is npos, so the piece takes all that is left and rest
        // becomes empty, which ends the loop.
        auto piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        // The name is compared as sent, without decoding; only the value is decoded. The split is
        // at the first equals sign, so "key=a=b" gives "a=b".
        if (piece.substr(0, eq) == name) {
            return decode_form_value(piece.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// "/admin/api/models/x/install" gives model "x", Install and api true. The split is at the last
// slash and a slash left in the model is refused, so "a/b/install" gives none. The router also
// uses this parser to recognise a model path sent with the wrong method.
std::optional<ModelActionPath> parse_model_action_path(std::string_view path) {
    auto rest = after_prefix(path, "/admin/api/models/", "/admin/models/");
    if (!rest) {
        return std::nullopt;
    }
    auto [tail, api] = *rest;
    auto slash = tail.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto model = tail.substr(0, slash);
    auto word = tail.substr(slash + 1);
    if (model.empty() || model.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    ModelAction action;
    if (word == "install") {
        action = ModelAction::Install;
    } else if (word == "cancel") {
        action = ModelAction::Cancel;
    } else if (word == "remove") {
        action = ModelAction::Remove;
    } else if (word == "offer") {
        action = ModelAction::Offer;
    } else {
        return std::nullopt;
    }
    return ModelActionPath{.model = std::string(model), .action = action, .api = api};
}

std::optional<domain::Platform> parse_client_path(std::string_view path) {
    constexpr std::string_view prefix = "/admin/clients/";
    if (!path.starts_with(prefix)) {
        return std::nullopt;
    }
    return domain::parse_platform(path.substr(prefix.size()));
}

// The id must parse as a card id, and the word is all that follows the first slash, so "on/" or
// "on/x" matches no action. Confirmation pages rely on the parsed id, since their path is written
// into the HTML unescaped.
std::optional<CardActionPath> parse_card_action_path(std::string_view path) {
    auto rest = after_prefix(path, "/admin/api/cards/", "/admin/cards/");
    if (!rest) {
        return std::nullopt;
    }
    auto [tail, api] = *rest;
    auto slash = tail.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto card = domain::CardId::parse(tail.substr(0, slash));
    auto word = tail.substr(slash + 1);
    if (!card || (word != "on" && word != "off" && word != "up" && word != "forget")) {
        return std::nullopt;
    }
    return CardActionPath{.card = std::move(*card), .action = std::string(word), .api = api};
}

// For "abc/revoke" the id is "abc". A tail of just "/revoke" leaves an empty id and is refused, as
// is an id with a slash in it.
std::optional<DeviceRevokePath> parse_device_revoke_path(std::string_view path) {
    auto rest = after_prefix(path, "/admin/api/devices/", "/admin/devices/");
    if (!rest) {
        return std::nullopt;
    }
    auto [tail, api] = *rest;
    constexpr std::string_view suffix = "/revoke";
    if (!tail.ends_with(suffix)) {
        return std::nullopt;
    }
    auto id = tail.substr(0, tail.size() - suffix.size());
    if (id.empty() || id.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return DeviceRevokePath{.device = std::string(id), .api = api};
}

// Takes the suffix off first and then splits at the first slash: "a/b/break" gives "a" and "b".
// The order of the two ids is kept as sent. "a/b/c/break" is refused because the second part would
// still hold a slash.
std::optional<PairBreakPath> parse_pair_break_path(std::string_view path) {
    auto rest = after_prefix(path, "/admin/api/pairs/", "/admin/pairs/");
    if (!rest) {
        return std::nullopt;
    }
    auto [tail, api] = *rest;
    constexpr std::string_view suffix = "/break";
    if (!tail.ends_with(suffix)) {
        return std::nullopt;
    }
    auto middle = tail.substr(0, tail.size() - suffix.size());
    auto slash = middle.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto first = middle.substr(0, slash);
    auto second = middle.substr(slash + 1);
    if (first.empty() || second.empty() || second.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return PairBreakPath{.first = std::string(first), .second = std::string(second), .api = api};
}

AdminResponse text_response(std::uint16_t status, std::string text) {
    return admin_reply(status, kTextPlain, std::move(text));
}

// After a form post, 303 makes the browser fetch the target with GET, so reloading the resulting
// page does not send the change again.
AdminResponse see_other(std::string_view target) {
    auto reply = admin_reply(303, kTextPlain, {});
    reply.headers.emplace_back("location", std::string(target));
    return reply;
}

// The www-authenticate header is what makes a browser ask for the password. Its charset asks for
// UTF-8 credentials, which is how the router decodes them.
AdminResponse password_required_response() {
    auto reply = admin_reply(401, kTextPlain, "this server's administrator password is required\n");
    reply.headers.emplace_back("www-authenticate", R"(Basic realm="Velmarin", charset="UTF-8")");
    return reply;
}

// Works byte by byte, so "Setup 1.2.exe" becomes "Setup_1.2.exe" and a two-byte character becomes
// two underscores. Only the offered name changes; path is used as given.
AdminResponse download_response(const std::filesystem::path& path, std::uint64_t length,
                                std::string_view file_name) {
    std::string safe(file_name);
    for (auto& c : safe) {
        if (!allowed_in_file_name(c)) {
            c = '_';
        }
    }
    return AdminResponse{
        .status = 200,
        .headers = {{"content-type", std::string(kOctetStream)},
                    {"content-disposition", "attachment; filename=\"" + safe + "\""}},
        .body = FileBody{.path = path, .length = length},
    };
}

// Throws when a string in the value is not valid UTF-8. json_response catches that; other callers
// must pass text known to be valid.
std::string pretty_json(const nlohmann::ordered_json& value) {
    return value.dump(2) + "\n";
}

nlohmann::ordered_json json_error_body(std::string_view text) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = std::string(text);
    return body;
}

nlohmann::ordered_json setup_required_body() {
    nlohmann::ordered_json body =
        json_error_body("this server has no administrator password yet; set one at /admin");
    // The extra flag lets an API client tell this 409 from the other conflicts without reading the
    // error text.
    body["setup_required"] = true;
    return body;
}

AdminResponse json_error_response(std::uint16_t status, std::string_view text) {
    // Replacement keeps an error text that is not UTF-8 writable, so this reply always exists.
    return admin_reply(
        status, kJson,
        json_error_body(text).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// The fallback does not come back through here: json_error_response writes with replacement, so
// bad text in the view cannot make it throw for the same reason.
AdminResponse json_response(std::uint16_t status, const nlohmann::ordered_json& view) {
    try {
        return admin_reply(status, kJson, pretty_json(view));
    } catch (const nlohmann::json::exception& error) {
        return json_error_response(500, error.what());
    }
}

AdminResponse setup_required_response() {
    return admin_reply(409, kJson, pretty_json(setup_required_body()));
}

AdminResponse problem_response(bool json, std::uint16_t status, std::string_view text) {
    if (json) {
        return json_error_response(status, text);
    }
    return admin_reply(status, kTextHtml, render_problem_page(text));
}

// The form path drops the outcome, as the browser is sent back to the admin page; only an API
// caller sees it.
AdminResponse model_action_reply(bool api, std::string_view model,
                                 const nlohmann::ordered_json& outcome) {
    if (!api) {
        return see_other("/admin");
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = std::string(model);
    body["outcome"] = outcome;
    return json_response(200, body);
}

// The kind of refusal picks the status: 409 for a conflict with how the server runs, 404 for an
// unknown card, 500 for a store failure. Only NoSpeechCardLeft can be overridden, by repeating the
// request with confirm=yes; an API caller is told so in words and a browser gets a form.
AdminResponse card_change_refusal(const app::ChangeError& refusal, bool api,
                                  std::string_view confirm_path,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
    using Kind = app::ChangeError::Kind;
    switch (refusal.kind) {
        case Kind::FixedAtStart:
            return problem_response(api, 409,
                                    "this server was started with " + refusal.text +
                                        ", so the cards cannot be changed here");
        case Kind::UnknownCard:
            return problem_response(api, 404,
                                    refusal.card.text() + " is not a card on this server");
        case Kind::NoSpeechCardLeft: {
            constexpr std::string_view text =
                "This would leave dictation running on the processor, because no card would be "
                "left running it.";
            if (api) {
                return json_error_response(
                    409, std::string(text) + " Post confirm=yes to do it anyway.");
            }
            return admin_reply(409, kTextHtml, render_confirm_page(confirm_path, fields, text));
        }
        // Leaves the switch for the 500 below, which passes on the store's own text.
        case Kind::Store:
            break;
    }
    return problem_response(api, 500, refusal.text);
}

}  // namespace velmarin::infra::admin
