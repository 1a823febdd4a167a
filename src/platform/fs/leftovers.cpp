/*
 * Finds or removes leftover entries of a folder by prefix, suffix and age, through the stage
 * sweep. Both functions take their options from leftoverSweep, so a check and a removal with equal
 * arguments ask for the same entries.
 */
#include "platform/fs/leftovers.h"

#include "platform/fs/stage.h"

namespace molvex {
namespace {

fs::SweepOptions leftoverSweep(std::string_view suffix, std::chrono::seconds maxAge) {
  fs::SweepOptions o;
  o.suffix = std::string(suffix);
  o.randomChars = 0;
  o.anyKind = true;
  o.olderThan = maxAge;
  return o;
}

}  // namespace

int removeLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                    std::chrono::seconds maxAge) {
  return fs::sweepStages(folder, prefix, leftoverSweep(suffix, maxAge));
}

bool hasLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                  std::chrono::seconds maxAge) {
  return fs::hasStagesToSweep(folder, prefix, leftoverSweep(suffix, maxAge));
}

}  // namespace molvex
