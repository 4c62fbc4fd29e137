/*
 * Answers each port call with a constant and ignores its arguments. Queries return a neutral value
 * such as true, an empty list or zero, while calls that would need something behind the port
 * return an error, so a caller does not take them for done. The policy setters refuse with a text,
 * the downloads and the formatting runtime with a domain error.
 */
#include "app/sidecar_defaults.hpp"

namespace velmarin::app {

bool NoWorkstationsPolicy::is_offered(const domain::ModelId&) {
    return true;
}

// Has to agree with is_offered: an empty list here goes with true for every model there.
std::vector<domain::ModelId> NoWorkstationsPolicy::withheld() {
    return {};
}

std::expected<void, std::string> NoWorkstationsPolicy::set_offered(const domain::ModelId&, bool) {
    // Refused for true as well as false, even though true is already the state. The text is a
    // string_view, which std::string takes only by explicit conversion.
    return std::unexpected(std::string(kNoWorkstationsToWithholdFrom));
}

bool NothingToConfigure::workstation_updates() {
    return true;
}

std::expected<void, std::string> NothingToConfigure::set_workstation_updates(bool) {
    return std::unexpected(std::string(kNoWorkstationsToTell));
}

bool NothingToConfigure::check_for_updates() {
    return true;
}

std::expected<void, std::string> NothingToConfigure::set_check_for_updates(bool) {
    return std::unexpected(std::string(kNothingToConfigure));
}

std::vector<ClientInstaller> NoInstallers::offered() {
    return {};
}

std::optional<ClientInstaller> NoInstallers::installer(domain::Platform) {
    return std::nullopt;
}

void NoInstallers::refresh(std::stop_token) {}

// The callback and the token are taken by value, so the refusal lets go of both as it returns.
std::expected<void, domain::ProvisionError> NoDownloads::install(const CatalogueEntry&,
                                                                 ProgressCallback,
                                                                 std::stop_token) {
    return std::unexpected(domain::ProvisionError::not_supported());
}

// An error rather than false, so that a check that cannot be made is not read as a check that
// failed.
std::expected<bool, domain::ProvisionError> NoDownloads::verify(const CatalogueEntry&) {
    return std::unexpected(domain::ProvisionError::not_supported());
}

std::expected<std::uint64_t, domain::ProvisionError> NoDownloads::remove(const CatalogueEntry&) {
    return std::unexpected(domain::ProvisionError::not_supported());
}

// The return type has no room for an error, so zero stands for no partial download.
std::uint64_t NoDownloads::partial_bytes(const CatalogueEntry&) {
    return 0;
}

std::optional<std::string> NoRelease::published() const {
    return std::nullopt;
}

std::expected<PreparedModel, domain::InstructError> NoInstructRuntime::prepare(
    const domain::ModelId&, std::uint32_t) {
    return std::unexpected(domain::InstructError::no_runtime());
}

std::expected<Completion, domain::InstructError> NoInstructRuntime::complete(CompletionRequest) {
    return std::unexpected(domain::InstructError::no_runtime());
}

// Nothing to free, since prepare never hands out a model.
void NoInstructRuntime::release() {}

}  // namespace velmarin::app
