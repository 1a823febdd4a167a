// The archivepull package: the archive sync against the laboratory server.
// One run takes every new package of the server's archive register into a
// local archive::Store, proving this computer's device binding with
// heartbeats, acknowledging what the store holds and reporting "complete"
// when nothing failed (pull.h); the device binding itself is device.h.
// Users' sentences are in messages.h.
//
// Thread-safety: a run starts its own heartbeat task and joins it before it
// returns; nothing is kept between runs. One run at a time per storage root
// is the caller's job lock, and the caller holds the settings file lock
// while the device binding is made.
#pragma once

#include "archivepull/device.h"    // IWYU pragma: export
#include "archivepull/messages.h"  // IWYU pragma: export
#include "archivepull/pull.h"      // IWYU pragma: export
