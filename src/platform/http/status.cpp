/*
 * Keeps a table of one sentinel per status: statusError picks by index, statusOf searches it with
 * is().
 */
#include "platform/http/status.h"

#include <string>
#include <vector>

#include "base/fill.h"

namespace molvex::http {

const Error ErrStatus("HTTP", ErrorKind::Other);

namespace {

constexpr int kStatusSlots = 1000;

// Built at the first call; a local static is initialised once even when threads race to it.
const std::vector<Error>& statusSentinels() {
  static const std::vector<Error> all = [] {
    std::vector<Error> v;
    v.reserve(kStatusSlots);
    for (int i = 0; i < kStatusSlots; ++i) v.push_back(ErrStatus.withText("HTTP " + std::to_string(i)));
    return v;
  }();
  return all;
}

}  // namespace

Error statusError(int status, std::string text) {
  // 404 takes slot 404, while -1 and 1000 both take slot 0.
  int slot = status >= 0 && status < kStatusSlots ? status : 0;
  return statusSentinels()[slot].withText(std::move(text));
}

Error statusError(int status, const char* pattern) {
  return statusError(status, fill(pattern, {std::to_string(status)}));
}

std::optional<int> statusOf(const Error& err) {
  if (!err.is(ErrStatus)) return std::nullopt;
  const auto& all = statusSentinels();
  // Counts upwards, so a chain holding both 404 and 502 gives 404, whichever is outermost.
  for (int i = 0; i < kStatusSlots; ++i)
    if (err.is(all[i])) return i;
  return std::nullopt;
}

}  // namespace molvex::http
