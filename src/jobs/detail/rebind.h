// The rebind step both schedulers share: an enabled job whose stored
// definition no longer starts the given executable is written again, in its
// calendar-only form, so that being loaded again after the move starts no
// run by itself. Internal to the jobs package.
#pragma once

#include <string_view>

#include "base/context.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs::detail {

// `current(calendar)` reads the stored definition and tells whether it is
// already that of spec or of its calendar-only form for the executable; its
// error comes back with `loaded` set.
template <class Agent, class Current>
Rebound rebindAgent(const Agent& agent, const Context& ctx, std::string_view executable, Current&& current) {
  auto loaded = agent.enabled(ctx);
  if (!loaded) return {false, loaded.error()};
  if (!*loaded) return {false, std::nullopt};

  JobSpec calendar = agent.spec;
  calendar.calendarOnly = true;
  auto same = current(calendar);
  if (!same) return {true, same.error()};
  if (*same) return {true, std::nullopt};

  Agent rewrite = agent;
  rewrite.spec = calendar;
  auto installed = rewrite.install(ctx, executable);
  if (!installed) return {true, installed.error()};
  return {true, std::nullopt};
}

}  // namespace molvex::jobs::detail
