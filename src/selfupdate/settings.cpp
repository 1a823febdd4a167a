/*
 * Supplies the updater's build-time strings, the platform it asks for and its time limits. The
 * strings come from macros fixed at compile time, so their views stay valid for the whole run. In
 * a test build, setUpdateTimeoutsForTest stores overrides in atomics that updateTimeouts reads on
 * each call; otherwise the defaults of UpdateTimeouts stand.
 */
#include <atomic>

#include "selfupdate/installer.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate {
namespace {

constexpr std::string_view kLine = MOLVEX_UPDATE_SIGNING_LINE "\n";
static_assert(kLine.size() == 26, "the signing line is 25 characters and a line feed");

#ifdef MOLVEX_TEST_BUILD
// Milliseconds; 0 means no override.
std::atomic<int64_t> feedTimeoutForTest{0};
std::atomic<int64_t> packageTimeoutForTest{0};
std::atomic<int64_t> replyTimeoutForTest{0};
std::atomic<int64_t> parentTimeoutForTest{0};
std::atomic<int64_t> launchTimeoutForTest{0};
std::atomic<int64_t> stopTimeoutForTest{0};
#endif

}  // namespace

std::string_view updateFeed() { return MOLVEX_UPDATE_FEED; }
std::string_view updateKey() { return MOLVEX_UPDATE_KEY; }
std::string_view signedFeedLine() { return kLine; }
std::string_view bundleIdentifier() { return MOLVEX_BUNDLE_IDENTIFIER; }

// A test build reports the same pair on every host, so results don't depend on the machine.
Platform buildPlatform() {
#ifdef MOLVEX_TEST_BUILD
  return {"darwin", "amd64"};
#else
#if defined(__x86_64__)
  return {"linux", "amd64"};
#elif defined(__aarch64__)
  return {"linux", "arm64"};
#else
  return {"linux", "unknown"};
#endif
#endif
}

// Starts from the defaults and replaces only limits with a nonzero override: 250 in
// feedTimeoutForTest gives a feed limit of 250 ms, 0 keeps the default.
UpdateTimeouts updateTimeouts() {
  UpdateTimeouts t;
#ifdef MOLVEX_TEST_BUILD
  if (int64_t ms = feedTimeoutForTest.load()) t.feed = std::chrono::milliseconds(ms);
  if (int64_t ms = packageTimeoutForTest.load()) t.package = std::chrono::milliseconds(ms);
  if (int64_t ms = replyTimeoutForTest.load()) t.installerReply = std::chrono::milliseconds(ms);
  if (int64_t ms = parentTimeoutForTest.load()) t.installerParent = std::chrono::milliseconds(ms);
  if (int64_t ms = launchTimeoutForTest.load()) t.installerLaunch = std::chrono::milliseconds(ms);
  if (int64_t ms = stopTimeoutForTest.load()) t.installerStop = std::chrono::milliseconds(ms);
#endif
  return t;
}

#ifdef MOLVEX_TEST_BUILD
// A limit equal to its default is stored as 0, so passing a default UpdateTimeouts clears all
// overrides. The six stores are separate: a concurrent updateTimeouts may see a mix.
void setUpdateTimeoutsForTest(UpdateTimeouts t) {
  UpdateTimeouts d;
  feedTimeoutForTest = t.feed == d.feed ? 0 : t.feed.count();
  packageTimeoutForTest = t.package == d.package ? 0 : t.package.count();
  replyTimeoutForTest = t.installerReply == d.installerReply ? 0 : t.installerReply.count();
  parentTimeoutForTest = t.installerParent == d.installerParent ? 0 : t.installerParent.count();
  launchTimeoutForTest = t.installerLaunch == d.installerLaunch ? 0 : t.installerLaunch.count();
  stopTimeoutForTest = t.installerStop == d.installerStop ? 0 : t.installerStop.count();
}
#endif

}  // namespace molvex::selfupdate
