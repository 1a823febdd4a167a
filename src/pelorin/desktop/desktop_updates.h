// The updater of the Pelorin window: the update state the page polls, the
// feed checks (at the page's first request, daily, on demand and when
// automatic checks are switched on) and, on the user's confirmation, the
// download, the wait for an idle bridge, the hand-off to the update helper
// and the quit. The window service owns it and stops it first when it
// closes.
//
// Locks: the updater's own lock is held only for short state changes and
// the write of "updates.json", and no other lock is taken under it. The
// first request takes the service lock alone, then the updater lock; the
// update client takes the service lock and inside it the bridge's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/desktop/desktop.h"
#include "selfupdate/update.h"

namespace molvex::pelorin {

// What the page reads; every key is always present.
struct UpdateState {
  bool check = true;
  std::string phase = "idle";
  std::string message;
  std::string version;
  std::string notes;

  json::Object toJSON() const;
};

// The operations an updater is made with. feed and key (trimmed) decide
// whether this build checks at all; check reads that feed.
struct UpdateOperations {
  std::string feed;
  std::string key;
  std::function<Result<selfupdate::ReleasePtr>(const Context&, HTTPClient, std::string_view current)> check;
  std::function<Result<std::string>(const Context&, const selfupdate::Release&, HTTPClient, const std::string& folder)>
      download;
  std::function<Result<void>(const std::string& package, std::string_view version,
                             const std::array<uint8_t, 32>& sha256)>
      launch;
  std::function<Result<void>(std::string_view version)> confirm;
  // Ends the program; it runs on a thread of its own that nothing awaits.
  std::function<void()> quit;
};

// The build's feed and key, Check, Download, LaunchInstaller and
// ConfirmLaunch of the self-update package, and quit.
UpdateOperations updateOperations(std::function<void()> quit);

// Makes the updater of the service and stores it there; called once, before
// the service is shared with the window.
void StartUpdates(Desktop& desktop, std::string version, std::function<void()> quit);
void startDesktopUpdates(Desktop& desktop, std::string version, UpdateOperations ops);

// "updates.json" is read up to this size.
inline constexpr size_t kUpdatesFileBytes = 4096;

// The limits of the updater's steps.
struct UpdateTimes {
  std::chrono::milliseconds check{30'000};
  std::chrono::milliseconds download{30 * 60'000};
  std::chrono::milliseconds reserveRetry{300};
  std::chrono::milliseconds daily{24 * 3'600'000};
};
UpdateTimes updateTimes();
#ifdef MOLVEX_TEST_BUILD
// Shorter limits for tests; the defaults again with {}.
void setUpdateTimesForTest(UpdateTimes t);
#endif

}  // namespace molvex::pelorin
