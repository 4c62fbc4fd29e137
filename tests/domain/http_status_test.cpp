/*
 * Pins the text form of an HTTP status: the number, a space and the reason phrase, or the bare
 * number where no phrase is known.
 */
#include "domain/http_status.hpp"

#include <gtest/gtest.h>

namespace {

using velmarin::domain::http_status_text;

TEST(HttpStatus, ReadsAsNumberAndReasonPhrase) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(302), "302 Found");
    EXPECT_EQ(http_status_text(299), "299") << "a code without a phrase keeps its number alone";
}

}  // namespace
