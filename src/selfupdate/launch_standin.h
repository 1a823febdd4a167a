// STAND-IN for the started application's side of the launch confirmation
// until the update helper lands; the helper's issue replaces this file.
#pragma once

#include <string_view>

#include "base/error.h"

namespace molvex::selfupdate {

// Handles "MOLVEX_PELORIN_INSTALL_RESULT" once: absent or empty is a normal
// start; the rollback actions give their texts. This stand-in cannot write
// the confirmation marker, so a "confirm" start fails to confirm.
Result<void> ConfirmLaunch(std::string_view version);

}  // namespace molvex::selfupdate
