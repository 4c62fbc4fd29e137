#pragma once

#include <string>
#include <string_view>

// HTTP status codes as people read them. One table for every client of ours (model downloads,
// installer downloads, the AI-formatting runtime), so a status reads the same in every log line.
namespace velmarin::domain {

// The standard reason phrase of a status ("Not Found" for 404); empty for a code without one.
std::string_view http_reason_phrase(int status);

// "404 Not Found"; the number alone for a code without a standard phrase.
std::string http_status_text(int status);

}  // namespace velmarin::domain
