// Argument decoding shared by the storage faces' bound methods.
#pragma once

#include <cstddef>

#include "base/bound_args.h"
#include "base/error.h"
#include "base/json.h"
#include "storage/messages.h"

namespace molvex::storage::detail {

// A module name, profile id, entry id or folder from the page.
inline constexpr size_t kMaxTextArgBytes = 4096;

// The module calls' arguments; a bad one: msg::kBadModuleInput.
inline BoundArgs moduleArgs(const json::Array& args) {
  return BoundArgs(args, Error(msg::kBadModuleInput, ErrorKind::Invalid));
}

}  // namespace molvex::storage::detail
