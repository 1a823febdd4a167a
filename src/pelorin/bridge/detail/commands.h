// The bridge protocol's command name; the messages the bridge builds itself
// ("changeStatus", "error") are part of the job interface (session/job.h).
// Pure functions, safe on any thread.
#pragma once

#include <string>

#include "pelorin/session/job.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {

// "cmd" through sessionText, with "importSi" read as "importSI".
std::string commandName(const Message& data);
// A job's message held until the job has released its slot: the bridge's
// own "changeStatus" of every job, and what the job's entry says completes it.
bool heldMessage(const JobSpec& spec, const Message& message);

}  // namespace molvex::pelorin
