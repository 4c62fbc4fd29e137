#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct nghttp2_hd_inflater;

namespace velmarin::server {

// The client's header blocks on one connection, decoded in order as the transport decodes them
// (HPACK keeps a table across the blocks of a connection), for the two fields the gate reads: the
// "authorization" value, which tells a workstation's calls from a stranger's, and the ":path",
// which tells the calls whose request stays open by design.
class HeaderDecoder {
  public:
    // The longest "authorization" value kept: the server takes no more metadata than this.
    static constexpr std::size_t kLongestValue = 8 * 1024;
    // The longest ":path" kept: far beyond any method of the server's.
    static constexpr std::size_t kLongestPath = 256;

    HeaderDecoder();
    ~HeaderDecoder();
    HeaderDecoder(const HeaderDecoder&) = delete;
    HeaderDecoder& operator=(const HeaderDecoder&) = delete;

    // The SETTINGS_HEADER_TABLE_SIZE the server announced: the largest table the client may use.
    void table_size(std::uint32_t size);
    // A piece of a block, `last` with its end; false once the block cannot be decoded, as the
    // transport would end the connection for it.
    bool feed(std::string_view piece, bool last);
    // The first "authorization" value of the block that was just ended; none without one (or with
    // one too long to be any token).
    const std::optional<std::string>& authorization() const { return authorization_; }
    // The ":path" of the block that was just ended; none without one (or with one too long).
    const std::optional<std::string>& path() const { return path_; }
    // The size of the header list decoded so far of the block under way, or of the one just
    // ended: its fields' names and values, and 32 for each field.
    std::size_t list_size() const { return size_; }

  private:
    struct Free {
        void operator()(nghttp2_hd_inflater* inflater) const;
    };
    std::unique_ptr<nghttp2_hd_inflater, Free> inflater_;
    std::optional<std::string> authorization_;
    std::optional<std::string> path_;
    bool seen_ = false;
    bool path_seen_ = false;
    bool started_ = false;
    std::size_t size_ = 0;
};

}  // namespace velmarin::server
