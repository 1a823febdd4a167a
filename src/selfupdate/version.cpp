/*
 * Splits dotted version text into three pieces and either turns them into 64-bit numbers that can
 * be compared or only judges their digits.
 */
#include "selfupdate/version.h"

#include <array>
#include <charconv>
#include <tuple>

namespace molvex::selfupdate {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // The empty piece is refused here, so "1..2" fails in both parsers.
  return !s.empty();
}

// The three components as text, or nothing when the dots do not make three.
std::optional<std::array<std::string_view, 3>> components(std::string_view text) {
  std::array<std::string_view, 3> parts;
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      parts[i] = text.substr(0, dot);
      text.remove_prefix(dot + 1);
    } else {
      if (dot != std::string_view::npos) return std::nullopt;
      parts[i] = text;
    }
  }
  return parts;
}

}  // namespace

bool UpdateVersion::newerThan(const UpdateVersion& other) const {
  // Tuples compare as numbers from the left, so 1.10.0 is newer than 1.9.9. Equal versions give
  // false.
  return std::tie(major, minor, patch) > std::tie(other.major, other.minor, other.patch);
}

std::optional<UpdateVersion> parseUpdateVersion(std::string_view text) {
  auto parts = components(text);
  if (!parts) return std::nullopt;
  uint64_t values[3];
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = (*parts)[i];
    // Checked first: from_chars alone would stop at the first non-digit.
    if (!allDigits(p) || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), values[i]);
    // A run of digits too large for 64 bits, such as 18446744073709551616, sets ec and is refused.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return UpdateVersion{values[0], values[1], values[2]};
}

bool installerVersion(std::string_view text) {
  auto parts = components(text);
  if (!parts) return false;
  // Leading zeros pass here, so "001.2.3" is accepted although parseUpdateVersion refuses it.
  for (std::string_view p : *parts)
    if (!allDigits(p) || p.size() > 6) return false;
  return true;
}

}  // namespace molvex::selfupdate
