// Version numbers of the update feed and of the hand-off. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace molvex::selfupdate {

// major.minor.patch, each an unsigned 64-bit number.
struct UpdateVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;

  // The first unequal component, in order, decides.
  bool newerThan(const UpdateVersion& other) const;
};

// Exactly three "."-separated runs of ASCII digits, none empty, none with a
// leading zero unless it is "0", each fitting 64 bits.
std::optional<UpdateVersion> parseUpdateVersion(std::string_view text);

// The hand-off's stricter rule: three runs of one to six digits.
bool installerVersion(std::string_view text);

}  // namespace molvex::selfupdate
