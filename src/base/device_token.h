// The token that names this computer to the laboratory server: 64
// characters of "0"-"9" and "a"-"f" (upper-case hex is not valid). The
// archive pull hands it out; the signing services check it before they
// speak for the computer.
#pragma once

#include <string_view>

namespace molvex {

constexpr bool validDeviceToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace molvex
