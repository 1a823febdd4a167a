/*
 * Tells a freshly started application how the installer's run ended and lets it confirm its own
 * launch. keepInstallResult moves the value from the environment into memory, so it has to run
 * before the others. The two queries look without taking, while ConfirmLaunch takes the value out,
 * so a second call sees a normal start. One mutex guards the kept value. A confirm writes a marker
 * into the stage; the rollback outcomes come back as errors with their own texts.
 */
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/path.h"
#include "selfupdate/helper.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"
#include "selfupdate/version.h"

namespace molvex::selfupdate {
namespace {

constexpr const char* kResultVariable = "MOLVEX_PELORIN_INSTALL_RESULT";

std::mutex keptMu;
std::optional<std::string> kept;

std::optional<std::string> takeKept() {
  std::lock_guard lock(keptMu);
  std::optional<std::string> v = std::move(kept);
  // A moved-from optional still holds a value, so without the reset startedByInstaller would stay
  // true.
  kept.reset();
  return v;
}

std::vector<std::string_view> fields(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t colon = value.find(':');
    // With no colon left, substr(0, npos) takes the rest; "a::b" gives three fields, the middle
    // one empty.
    out.push_back(value.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    value.remove_prefix(colon + 1);
  }
}

// A decimal process id above 1, digits only.
std::optional<pid_t> helperID(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars reports a number too large for pid_t through ec; ids 0 and 1 are refused by the
  // last test.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

}  // namespace

void keepInstallResult() {
  const char* v = std::getenv(kResultVariable);
  std::lock_guard lock(keptMu);
  // The text is copied before unsetenv, which may invalidate the pointer getenv returned.
  if (v != nullptr) kept = std::string(v);
  ::unsetenv(kResultVariable);
}

#ifdef MOLVEX_TEST_BUILD
void setInstallResultForTest(std::optional<std::string> value) {
  std::lock_guard lock(keptMu);
  kept = std::move(value);
}
#endif

bool startedByInstaller() {
  std::lock_guard lock(keptMu);
  return kept.has_value();
}

bool PendingLaunch() {
  std::lock_guard lock(keptMu);
  return kept && kept->starts_with("confirm:");
}

Result<void> ConfirmLaunch(std::string_view version) {
  const std::optional<std::string> value = takeKept();
  if (!value || value->empty()) return {};
  const std::vector<std::string_view> f = fields(*value);
  if (f.size() != 4 || !installerToken(f[1]) || !installerVersion(f[2]))
    return fail(msg::kLaunchUnreadable, ErrorKind::Invalid);
  const std::optional<pid_t> helper = helperID(f[3]);
  if (!helper) return fail(msg::kLaunchHelper, ErrorKind::Invalid);

  const InstallerLayout layout = MX_TRY(currentInstallerLayout());
  const std::string stage =
      path::join({path::dir(layout.bundle), std::string(installerStagePrefix) + std::string(f[1])});

  const std::string_view action = f[0];
  if (action == "confirm") {
    // The version must be the one passed in and the named helper the direct parent, so a value
    // inherited by some other process does not confirm.
    if (f[2] != version || *helper != ::getppid()) return fail(msg::kLaunchMismatch, ErrorKind::Invalid);
    MX_CHECK(checkInstallerStage(stage));
    // The recovery code looks for the token and its colon at the start of this marker to tell that
    // the launch was confirmed.
    const std::string marker = std::string(f[1]) + ":" + std::string(f[2]);
    if (auto w = writeInstallerMarker(stage, marker); !w) return fail(w.error().withText(msg::kLaunchConfirm));
    return {};
  }
  if (action == "rollback") return fail(msg::kRolledBack, ErrorKind::Other);
  if (action == "rollback-busy") return fail(msg::kRolledBackBusy, ErrorKind::Busy);
  if (action == "rollback-access") return fail(msg::kRolledBackAccess, ErrorKind::Permission);
  return fail(msg::kLaunchUnknown, ErrorKind::Invalid);
}

}  // namespace molvex::selfupdate
