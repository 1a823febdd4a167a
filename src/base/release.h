// The two hand-backs of a multi-step change: what a step holds is let go by
// its Release, once, when the whole change is over; what a step did is undone
// by its Rollback when a later step failed. Either may be empty-bodied; the
// caller, not the step, decides when they run.
#pragma once

#include <functional>
#include <utility>

#include "base/error.h"

namespace molvex {

// Lets go of what a step holds (a lock, a claim); never fails.
using Release = std::function<void()>;
// Undoes a step; its error joins the one that made the change fail.
using Rollback = std::function<Result<void>()>;

// Runs a Release when its scope ends, on every way out.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(Release release) : release_(std::move(release)) {}
  ~ReleaseOnExit() {
    if (release_) release_();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  Release release_;
};

}  // namespace molvex
