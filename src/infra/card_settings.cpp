/*
 * Converts the card settings to and from their stored JSON text, and keeps them in the database
 * or, without one, in memory. A save goes through stored_card_settings into one settings row; a
 * load goes through read_card_settings, and defaults stand in for a row that cannot be read.
 * Choices fixed at start-up are laid over what was loaded and are never written to the row by a
 * load. Reading forgives an unknown card or formatting value but not a wrong type, and errors
 * travel as text for the log or the caller.
 */
#include "infra/card_settings.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "domain/log.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

namespace {

namespace log = domain::log;
using Json = nlohmann::json;
// Both load and save use this key; under another name, settings already saved would not be found.
constexpr std::string_view kRow = "graphics_cards";

template <typename T>
using Read = std::expected<T, std::string>;

// The pointer aims into the object and is good only while that object lives unchanged. A key that
// holds null gives a pointer to a null value, not nullptr.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing list counts as empty, a wrong type is an error, and a text that is no valid id is
// skipped. The ids that remain keep their order.
Read<std::vector<domain::CardId>> card_ids(const Json& object, const char* key) {
    std::vector<domain::CardId> ids;
    const Json* list = member(object, key);
    if (list == nullptr) {
        return ids;
    }
    if (!list->is_array()) {
        return std::unexpected(std::string("\"") + key + "\" is not a list");
    }
    for (const auto& item : *list) {
        if (!item.is_string()) {
            return std::unexpected(std::string("\"") + key +
                                   "\" holds something other than a text");
        }
        if (auto id = domain::CardId::parse(item.get_ref<const std::string&>())) {
            ids.push_back(std::move(*id));
        }
    }
    return ids;
}

// Only a value that is neither text nor null is an error. A missing key, null or a text that does
// not parse all mean the automatic choice.
Read<domain::FormattingChoice> formatting(const Json& object) {
    const Json* value = member(object, "formatting");
    if (value == nullptr || value->is_null()) {
        return domain::FormattingChoice::automatic();
    }
    if (!value->is_string()) {
        return std::unexpected("\"formatting\" is not a text");
    }
    return domain::FormattingChoice::parse(value->get_ref<const std::string&>())
        .value_or(domain::FormattingChoice::automatic());
}

// Only "id" is required: a missing "description" becomes an empty text and a missing "on" becomes
// false. A null in either is not the same as missing and is an error.
Read<std::vector<domain::SeenCard>> seen_cards(const Json& object) {
    std::vector<domain::SeenCard> seen;
    const Json* list = member(object, "seen");
    if (list == nullptr) {
        return seen;
    }
    if (!list->is_array()) {
        return std::unexpected("\"seen\" is not a list");
    }
    for (const auto& item : *list) {
        if (!item.is_object()) {
            return std::unexpected("\"seen\" holds something other than an object");
        }
        const Json* id = member(item, "id");
        const Json* description = member(item, "description");
        const Json* on = member(item, "on");
        if (id == nullptr || !id->is_string()) {
            return std::unexpected("a seen card has no \"id\" text");
        }
        if (description != nullptr && !description->is_string()) {
            return std::unexpected("a seen card's \"description\" is not a text");
        }
        if (on != nullptr && !on->is_boolean()) {
            return std::unexpected("a seen card's \"on\" is not true or false");
        }
        auto card = domain::CardId::parse(id->get_ref<const std::string&>());
        // The type checks come first, so a card whose id is dropped here can still make the whole
        // text unreadable through a wrong "on" or "description".
        if (!card) {
            continue;
        }
        seen.push_back(domain::SeenCard{
            .id = std::move(*card),
            .description = description ? description->get<std::string>() : std::string(),
            .on = on ? on->get<bool>() : false,
        });
    }
    return seen;
}

}  // namespace

// dump throws when a text, such as a card's description, is not valid UTF-8; save catches that and
// reports it.
std::string stored_card_settings(const domain::CardSettings& settings) {
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();
    auto ids = [](const std::vector<domain::CardId>& list) {
        auto texts = nlohmann::ordered_json::array();
        for (const auto& id : list) {
            texts.push_back(domain::show_id(id));
        }
        return texts;
    };
    stored["off"] = ids(settings.choices.off);
    stored["order"] = ids(settings.choices.order);
    stored["formatting"] = domain::to_string(settings.choices.formatting);
    auto seen = nlohmann::ordered_json::array();
    for (const auto& card : settings.seen) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["id"] = domain::show_id(card.id);
        row["description"] = card.description;
        row["on"] = card.on;
        seen.push_back(std::move(row));
    }
    stored["seen"] = std::move(seen);
    return stored.dump();
}

std::expected<domain::CardSettings, std::string> read_card_settings(std::string_view text) {
    // The parser keeps the last of a repeated key; the stored form has none, so one means the
    // text was not written by this server and is not trusted.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> repeated;
    // One set of names for each open object, so two seen cards may both have "id". Only the first
    // repeated key is remembered, for the message.
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            keys.pop_back();
        } else if (event == Json::parse_event_t::key && !keys.empty() &&
                   !keys.back().insert(parsed.get<std::string>()).second && !repeated) {
            repeated = parsed.get<std::string>();
        }
        return true;
    };
    Json object;
    try {
        // Parsing with exceptions on gives the parser's own text for the error. A repeated key is
        // no error to the parser, so it is judged only afterwards.
        object = Json::parse(text, watch);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (repeated) {
        return std::unexpected("the key \"" + *repeated + "\" is given twice");
    }
    if (!object.is_object()) {
        return std::unexpected("the value is not a JSON object");
    }
    // All four parts are read before any is judged, and the loop reports the first failure in this
    // order: if "order" and "seen" are both wrong, the message is about "order".
    auto off = card_ids(object, "off");
    auto order = card_ids(object, "order");
    auto chosen = formatting(object);
    auto seen = seen_cards(object);
    for (const std::string* why :
         {off ? nullptr : &off.error(), order ? nullptr : &order.error(),
          chosen ? nullptr : &chosen.error(), seen ? nullptr : &seen.error()}) {
        if (why != nullptr) {
            return std::unexpected(*why);
        }
    }
    // The loop above has returned on any error, so each of the four results holds a value here.
    return domain::CardSettings{
        .choices = {.off = std::move(*off), .order = std::move(*order), .formatting = *chosen},
        .seen = std::move(*seen),
    };
}

CardSettingsStore::CardSettingsStore(std::shared_ptr<Store> store,
                                     std::optional<domain::CardChoices> fixed,
                                     const std::vector<std::string>& option_names)
    : store_(std::move(store)), fixed_(std::move(fixed)) {
    // The names alone decide whether save refuses, while fixed_ alone decides what load replaces.
    // Two options are joined as "--disable-card, --card-order".
    if (!option_names.empty()) {
        std::string joined;
        for (const auto& name : option_names) {
            joined += joined.empty() ? name : ", " + name;
        }
        fixed_by_ = std::move(joined);
    }
}

// A failed read and an unreadable text are logged, while a row that was never written gives the
// defaults silently. The row is not changed here, so a bad text stays until a save replaces it.
domain::CardSettings CardSettingsStore::stored() const {
    constexpr std::string_view kWarning = "the card settings could not be read; using the defaults";
    auto row = store_->read_setting(kRow);
    if (!row) {
        log::warn("velmarin_infra::card_settings", kWarning, {{"error", to_string(row.error())}});
        return {};
    }
    if (!*row) {
        return {};
    }
    auto settings = read_card_settings(**row);
    if (!settings) {
        log::warn("velmarin_infra::card_settings", kWarning, {{"error", settings.error()}});
        return {};
    }
    return std::move(*settings);
}

domain::CardSettings CardSettingsStore::load() {
    // Without a store, the settings are copied out while the lock's temporary guard still lives,
    // which is until the end of this statement.
    domain::CardSettings settings =
        store_ ? stored() : *app::lock_or_recover(in_memory_, "the card settings");
    // Only the choices are replaced; the seen cards still come from the store or memory.
    if (fixed_) {
        settings.choices = *fixed_;
    }
    return settings;
}

std::expected<void, std::string> CardSettingsStore::save(const domain::CardSettings& settings) {
    // This comes before either kind of storage is touched, so with start-up options the whole save
    // is refused, the seen cards included.
    if (fixed_by_) {
        return std::unexpected("this server was started with " + *fixed_by_);
    }
    if (!store_) {
        *app::lock_or_recover(in_memory_, "the card settings") = settings;
        return {};
    }
    // The text is complete before the store is called, so a failure to build it leaves the row as
    // it was.
    std::string text;
    try {
        text = stored_card_settings(settings);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("the card settings could not be written: ") + e.what());
    }
    if (auto written = store_->write_setting(kRow, text); !written) {
        return std::unexpected(to_string(written.error()));
    }
    return {};
}

}  // namespace velmarin::infra
