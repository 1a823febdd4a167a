// Background jobs that find neither launchd nor a systemd user manager, for
// tests of a storage service that must never reach the scheduler of the
// machine they run on: supported() is false, and switching a job on fails
// with the text of a Linux without a user manager.
#pragma once

#include <memory>

#include "jobs/jobs.h"

namespace molvex::test {

inline std::shared_ptr<const jobs::Agents> noSchedulerAgents() {
  jobs::Options o;
  o.runner = launchctl::newRunner("/nonexistent/molvex-test/launchctl");
  o.systemctl = systemd::newRunner("/nonexistent/molvex-test/systemctl");
  return std::make_shared<jobs::Agents>(o);
}

}  // namespace molvex::test
