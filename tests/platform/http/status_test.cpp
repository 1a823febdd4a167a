// Status errors: the caller's sentence, and the status found again through
// wrapping and re-wording.
#include "platform/http/status.h"

#include <gtest/gtest.h>

namespace molvex::http {
namespace {

TEST(StatusError, SentenceAndStatusBack) {
  // The loop includes both ends of the accepted range, 0 and 999.
  for (int status : {0, 200, 401, 404, 502, 999}) {
    Error e = statusError(status, "ответ HTTP %d");
    EXPECT_EQ(e.text(), "ответ HTTP " + std::to_string(status));
    EXPECT_TRUE(e.is(ErrStatus));
    EXPECT_EQ(statusOf(e), status);
    EXPECT_EQ(statusOf(e.wrap("запрос")), status);
    EXPECT_EQ(statusOf(e.withText("другой текст")), status);
    EXPECT_EQ(statusOf(Error::join({Error("x"), e})), status);
  }
  EXPECT_EQ(statusError(404, std::string("не найдено")).text(), "не найдено");
  // A status outside the range still goes into the sentence, as "HTTP 1000" shows below, but reads
  // back as 0.
  EXPECT_EQ(statusOf(statusError(1000, "HTTP %d")), 0);
  EXPECT_EQ(statusOf(statusError(-1, "HTTP %d")), 0);
  EXPECT_EQ(statusError(1000, "HTTP %d").text(), "HTTP 1000");
  // Digits in the text are not parsed for a status.
  EXPECT_FALSE(statusOf(Error("HTTP 404")));
  // Equal texts do not make two statuses match.
  EXPECT_FALSE(statusError(404, "x").is(statusError(403, "x")));
}

}  // namespace
}  // namespace molvex::http
