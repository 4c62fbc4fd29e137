/*
 * Maps a pairing window's close reason to a string literal, so the returned view never dangles.
 */
#include "app/port/pairing_window.hpp"

namespace velmarin::app {

std::string_view to_string(CloseReason reason) {
    switch (reason) {
        case CloseReason::Expired:
            return "expired";
        case CloseReason::Attempts:
            return "attempts";
        case CloseReason::Paired:
            return "paired";
        // Shares the final return with values outside the enumerators.
        case CloseReason::Closed:
            break;
    }
    return "closed";
}

}  // namespace velmarin::app
