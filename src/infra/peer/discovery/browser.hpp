#pragma once

#include <memory>

#include "app/port/peer_discovery.hpp"
#include "infra/peer/discovery/announcement.hpp"

namespace velmarin::infra {

// Watches the local network for other workstations. Each watch runs a stack of its own with
// publishing turned off, whose thread delivers every change into a channel of 16 and waits there
// while it is full. This workstation's own announcement is never reported.
class DnsSdBrowser final : public app::PeerBrowser {
  public:
    explicit DnsSdBrowser(std::shared_ptr<const Announcement> own);

    std::expected<std::unique_ptr<app::PeerBrowse>, std::string> browse() override;

  private:
    std::shared_ptr<const Announcement> own_;
};

}  // namespace velmarin::infra
