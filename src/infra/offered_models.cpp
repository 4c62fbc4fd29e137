#include "infra/offered_models.hpp"

#include <algorithm>

namespace velmarin::infra {

std::expected<domain::ModelFile, domain::TranscribeError> WorkstationOffer::find(
    const domain::ModelId& id) {
    // Withheld comes before missing: a workstation is told the model is not offered, whether or
    // not its file is there.
    if (!policy_->is_offered(id)) {
        return std::unexpected(domain::TranscribeError::not_offered(id));
    }
    return store_->find(id);
}

std::expected<std::vector<domain::ModelFile>, domain::TranscribeError> WorkstationOffer::list() {
    auto files = store_->list();
    if (!files) {
        return files;
    }
    const auto withheld = policy_->withheld();
    std::erase_if(*files, [&](const domain::ModelFile& file) {
        return std::find(withheld.begin(), withheld.end(), file.id) != withheld.end();
    });
    return files;
}

}  // namespace velmarin::infra
