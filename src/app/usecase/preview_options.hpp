#pragma once

#include "domain/transcript.hpp"

namespace velmarin::app {

// The options a preview (an interactive job, however long) is decoded with: those asked, none
// dearer than a request without options gets. A preview takes a free lane ahead of every job
// waiting, and one longer than a preview still ahead of the takes, so its time on the lane must
// stay a preview's whatever it asks: a wider beam decodes with more decoders at every step, a
// longer context with more tokens, and a higher entropy threshold has the runtime decode window
// after window again at rising temperatures, each time with several decoders. A narrower beam, a
// shorter context or a lower threshold, which cost less, are kept; the other options cost nothing.
domain::TranscriptionOptions preview_options(domain::TranscriptionOptions asked);

}  // namespace velmarin::app
