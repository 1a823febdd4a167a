/*
 * Builds the sentence in one pass over the pattern, copying bytes to the output and putting the
 * next value where a placeholder stands.
 */
#include "base/fill.h"

namespace molvex {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  auto value = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') &&
        value != values.end()) {
      out += *value++;
      ++i;
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

}  // namespace molvex
