#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmarin::server {

// Takes out of a client's bytes, from the start of its connection, its first SETTINGS
// acknowledgement: the one for the SETTINGS the gate sent its waiting connection on its own, so
// that a client holding its first request until the server has spoken shows the gate its token.
// The transport never sent those settings, and would take the acknowledgement for one of its own.
class SettingsAckDrop {
  public:
    // Whether the acknowledgement is still to come.
    bool owed() const { return owed_; }
    // The client's next bytes, appended to `out` less that acknowledgement; the start of a frame
    // head split across reads is kept until the rest of the head comes.
    void pass(std::string_view bytes, std::string& out);

  private:
    static constexpr std::size_t kHeadSize = 9;

    bool owed_ = true;
    std::size_t preface_left_ = 24;
    // Of the frame under way.
    std::size_t payload_left_ = 0;
    std::array<char, kHeadSize> head_{};
    std::size_t head_have_ = 0;
};

}  // namespace velmarin::server
