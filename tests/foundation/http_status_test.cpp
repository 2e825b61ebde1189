// The words for an HTTP status, in the library's English and the player's Russian.
#include <gtest/gtest.h>

#include "core/foundation/http_status.hpp"

namespace pellomire::core {
namespace {

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(http::reason_phrase(404), std::optional<std::string_view>("Not Found"));
  EXPECT_EQ(http::reason_phrase(429), std::optional<std::string_view>("Too Many Requests"));
  EXPECT_FALSE(http::reason_phrase(299).has_value());
  EXPECT_FALSE(http::reason_phrase(600).has_value());
  EXPECT_EQ(http::status_error(600).text, "сервер ответил 600");
  EXPECT_EQ(http::status_error(600).library_text, "HTTP status code (600 <unknown status code>)");
  EXPECT_EQ(http::status_error(503).text, "сервер ответил 503: служба временно недоступна");
  EXPECT_EQ(http::status_words(302), "302 (адрес временно перенесён)");
}

}  // namespace
}  // namespace pellomire::core
