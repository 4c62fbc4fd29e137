#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/usecase/card_changes.hpp"
#include "domain/cards.hpp"
#include "domain/identity.hpp"
#include "infra/admin/http.hpp"

// Reading a request and building the replies of the admin surface: pure functions of values.
namespace velmarin::infra::admin {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json; charset=utf-8";
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The value of the header with exactly this (lower-case) name.
std::optional<std::string> header_value(const AdminRequest& request, std::string_view name);
bool is_form_post(const AdminRequest& request);
bool wants_json(const AdminRequest& request);
// One field of a form post (first match, value decoded); for a body that is not a form, the
// whole trimmed body whatever the name, so an API caller may post a bare value.
std::optional<std::string> form_field(const AdminRequest& request, std::string_view name);

enum class ModelAction { Install, Cancel, Remove, Offer };

struct ModelActionPath {
    std::string model;
    ModelAction action = ModelAction::Install;
    bool api = false;
};
struct CardActionPath {
    domain::CardId card;
    std::string action;  // "on", "off", "up" or "forget"
    bool api = false;
};
struct DeviceRevokePath {
    std::string device;
    bool api = false;
};
struct PairBreakPath {
    std::string first;
    std::string second;
    bool api = false;
};

// The path parsers take the path without its query; ids stay the raw path text.
std::optional<ModelActionPath> parse_model_action_path(std::string_view path);
std::optional<domain::Platform> parse_client_path(std::string_view path);
std::optional<CardActionPath> parse_card_action_path(std::string_view path);
std::optional<DeviceRevokePath> parse_device_revoke_path(std::string_view path);
std::optional<PairBreakPath> parse_pair_break_path(std::string_view path);

// The reply builders; every one puts content-type first.
AdminResponse text_response(std::uint16_t status, std::string text);
AdminResponse see_other(std::string_view target);
AdminResponse password_required_response();
// An attachment streamed from disk; the file name is cut down to A-Z a-z 0-9 . - _ + so no
// byte of it can break out of the header.
AdminResponse download_response(const std::filesystem::path& path, std::uint64_t length,
                                std::string_view file_name);
// Pretty JSON and a line feed; a value that cannot be written becomes a 500 JSON error.
AdminResponse json_response(std::uint16_t status, const nlohmann::ordered_json& view);
AdminResponse json_error_response(std::uint16_t status, std::string_view text);
AdminResponse setup_required_response();
AdminResponse problem_response(bool json, std::uint16_t status, std::string_view text);

// A model action's success: {"model": <id>, "outcome": <outcome>} on the API, 303 on the form.
AdminResponse model_action_reply(bool api, std::string_view model,
                                 const nlohmann::ordered_json& outcome);

// The refusal of a card change. On the form path a change that needs confirming gets the page
// that asks again: it posts confirm=yes and `fields` back to `confirm_path`, which callers build
// from fixed text and a card id only.
AdminResponse card_change_refusal(const app::ChangeError& refusal, bool api,
                                  std::string_view confirm_path,
                                  const std::vector<std::pair<std::string, std::string>>& fields);

nlohmann::ordered_json json_error_body(std::string_view text);
nlohmann::ordered_json setup_required_body();
// Pretty JSON (two spaces) and a line feed.
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace velmarin::infra::admin
