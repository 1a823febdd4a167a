// Leftovers of a crash: temporary files and staging folders that their
// writer removes on every way out it lives to see. A later process removes
// those that have been left alone for longer than any run that could still
// be writing them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/fs/stage.h"

namespace molvex {

// Longer than every run of this program that writes temporaries: the archive
// sync ends at four hours, plus time for its way out.
inline constexpr std::chrono::seconds kLeftoverAge = fs::kUnlockedStageAge;

// Removes the entries of folder named prefix + anything + suffix that belong
// to this user, are no symbolic links, are not locked by a live owner, and
// were last changed (a folder: the newest of it and everything in it) more
// than maxAge ago; a matching folder is renamed aside and goes with its
// content (fs::sweepStages, which also takes aside leftovers). Everything
// goes through the file-system layer. A folder whose content could not all
// be looked at stays; other failures are ignored: what stays now goes next
// time. Returns how many entries went.
int removeLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                    std::chrono::seconds maxAge = kLeftoverAge);

// Whether removeLeftovers would remove anything now; changes nothing.
bool hasLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                  std::chrono::seconds maxAge = kLeftoverAge);

}  // namespace molvex
