#include "infra/card_settings.hpp"

namespace velmarin::infra {

CardSettingsStore::CardSettingsStore(std::optional<domain::CardChoices> fixed,
                                     const std::vector<std::string>& option_names)
    : fixed_(std::move(fixed)) {
    if (!option_names.empty()) {
        std::string joined;
        for (const auto& name : option_names) {
            joined += joined.empty() ? name : ", " + name;
        }
        fixed_by_ = std::move(joined);
    }
}

domain::CardSettings CardSettingsStore::load() {
    domain::CardSettings settings = *app::lock_or_recover(in_memory_, "the card settings");
    if (fixed_) {
        settings.choices = *fixed_;
    }
    return settings;
}

std::expected<void, std::string> CardSettingsStore::save(const domain::CardSettings& settings) {
    if (fixed_by_) {
        return std::unexpected("this server was started with " + *fixed_by_);
    }
    *app::lock_or_recover(in_memory_, "the card settings") = settings;
    return {};
}

}  // namespace velmarin::infra
