/*
 * Feeds each header block, piece by piece, through a single nghttp2 inflater and picks out two of
 * its fields on the way. Pieces must come in order and none may be skipped, since a later block
 * can refer to entries an earlier one added. The results stand from a block's last piece until the
 * next block's first.
 */
#include "server/front_door/header_decoder.hpp"

#include <nghttp2/nghttp2.h>

#include <new>

namespace velmarin::server {

void HeaderDecoder::Free::operator()(nghttp2_hd_inflater* inflater) const {
    nghttp2_hd_inflate_del(inflater);
}

HeaderDecoder::HeaderDecoder() {
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) {
        throw std::bad_alloc();
    }
    inflater_.reset(inflater);
}

HeaderDecoder::~HeaderDecoder() = default;

void HeaderDecoder::table_size(std::uint32_t size) {
    // Between blocks only; a block under way keeps the size it started with, as the client's
    // encoder cannot have used the new one before the server's SETTINGS reached it.
    if (!started_) {
        nghttp2_hd_inflate_change_table_size(inflater_.get(), size);
    }
}

bool HeaderDecoder::feed(std::string_view piece, bool last) {
    // Cleared at the next block's first piece rather than at the end, so that the accessors can
    // still read the finished block.
    if (!started_) {
        started_ = true;
        seen_ = false;
        path_seen_ = false;
        authorization_.reset();
        path_.reset();
        size_ = 0;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(piece.data());
    auto left = piece.size();
    for (;;) {
        nghttp2_nv field{};
        int flags = 0;
        const auto used =
            nghttp2_hd_inflate_hd2(inflater_.get(), &field, &flags, in, left, last ? 1 : 0);
        if (used < 0) {
            return false;
        }
        in += used;
        left -= std::size_t(used);
        // Counted for every field, kept or not: ":path" with "/a" adds 5 + 2 + 32 = 39.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
            // As HTTP/2 counts a header list's size (RFC 9113, section 6.5.2).
            size_ += field.namelen + field.valuelen + 32;
        }
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && (!seen_ || !path_seen_)) {
            const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
            const std::string_view value(reinterpret_cast<const char*>(field.value),
                                         field.valuelen);
            if (name == "authorization" && !seen_) {
                // Set even when the value is too long to keep, so a later duplicate cannot take
                // the first one's place.
                seen_ = true;
                if (value.size() <= kLongestValue) {
                    authorization_.emplace(value);
                }
            } else if (name == ":path" && !path_seen_) {
                path_seen_ = true;
                if (value.size() <= kLongestPath) {
                    path_.emplace(value);
                }
            }
        }
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            nghttp2_hd_inflate_end_headers(inflater_.get());
            started_ = false;
            return true;
        }
        // A call yields one field at most, so after a field the loop goes on even with no input
        // left; without one, a last piece ended mid-block and fails.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) {
            return !last;
        }
    }
}

}  // namespace velmarin::server
