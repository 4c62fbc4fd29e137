#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "origin.hpp"

// The two services of the maker that a practice server asks, played on a test origin.
namespace velmarin::testing {

// The object store of published installers: a signed manifest per platform under a base path,
// "<base>/velmarin-<platform>-thin.jwt", and each installer at "<base>/<version>/<file name>".
// Anything not published answers 404, as the store does.
class InstallerBucket {
  public:
    explicit InstallerBucket(Origin& origin, std::string base_path = "/clients")
        : origin_(origin), base_path_(std::move(base_path)) {}

    // The installers base a server is given: "http://127.0.0.1:<port><base path>".
    std::string base() const { return origin_.url(base_path_); }
    std::string manifest_path(std::string_view platform) const;
    std::string installer_path(std::string_view version, std::string_view file_name) const;

    void publish_manifest(std::string_view platform, std::string token);
    // The manifest's address answers `status` (403, 500, ...) with a short text.
    void answer_manifest(std::string_view platform, int status);
    // The installer's bytes with Range support; `shape` sets how it is served (a cut body, a
    // status), its body is replaced by `bytes`.
    void publish_installer(std::string_view version, std::string_view file_name, std::string bytes,
                           Route shape = {});

  private:
    Origin& origin_;
    std::string base_path_;
};

// The release-check service: GET of one path answers {"version": "<version>"} or what a test
// sets instead.
class ReleaseCheck {
  public:
    explicit ReleaseCheck(Origin& origin, std::string path = "/release")
        : origin_(origin), path_(std::move(path)) {}

    std::string endpoint() const { return origin_.url(path_); }
    void answer_version(std::string_view version,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // A body as it stands (a number for the version, text that is not JSON, ...).
    void answer_body(std::string body);
    void answer_status(int status);
    std::size_t asked() const { return origin_.requests(path_).size(); }

  private:
    Origin& origin_;
    std::string path_;
};

}  // namespace velmarin::testing
