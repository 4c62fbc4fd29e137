/*
 * Builds the paths and answers of the installer store and the release check and registers them on
 * a shared test origin. Publishing and lookup both go through the same path functions, so a
 * manifest and its installer land where the path getters say.
 */
#include "stand_ins.hpp"

namespace velmarin::testing {

std::string InstallerBucket::manifest_path(std::string_view platform) const {
    return base_path_ + "/velmarin-" + std::string(platform) + "-thin.jwt";
}

std::string InstallerBucket::installer_path(std::string_view version,
                                            std::string_view file_name) const {
    return base_path_ + "/" + std::string(version) + "/" + std::string(file_name);
}

void InstallerBucket::publish_manifest(std::string_view platform, std::string token) {
    origin_.serve(manifest_path(platform), Route{.body = std::move(token)});
}

void InstallerBucket::answer_manifest(std::string_view platform, int status) {
    origin_.serve(manifest_path(platform), Route{.status = status});
}

void InstallerBucket::publish_installer(std::string_view version, std::string_view file_name,
                                        std::string bytes, Route shape) {
    shape.body = std::move(bytes);
    // The caller's shape may carry generated content; dropping it leaves `bytes` as the one source
    // of the body.
    shape.generated.reset();
    origin_.serve(installer_path(version, file_name), std::move(shape));
}

void ReleaseCheck::answer_version(std::string_view version, std::chrono::milliseconds delay) {
    // The version goes in unescaped, so it must hold no quote or backslash: 1.2.3 gives
    // {"version": "1.2.3"}.
    origin_.serve(path_,
                  Route{.body = "{\"version\": \"" + std::string(version) + "\"}", .delay = delay});
}

void ReleaseCheck::answer_body(std::string body) {
    origin_.serve(path_, Route{.body = std::move(body)});
}

void ReleaseCheck::answer_status(int status) {
    origin_.serve(path_, Route{.status = status});
}

}  // namespace velmarin::testing
