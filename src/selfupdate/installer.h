// The hand-off of a downloaded release to the update helper, and what the
// application and the helper share: the installed bundle layout and its
// identity check, the private stage folder beside the bundle, the safe open
// and copy of its files, and the job and reply the two exchange over the
// helper's standard input and output.
//
// A running bundle cannot replace itself, so LaunchInstaller copies the
// package and the running executable into a new stage and starts that copy
// as the helper; once the helper has accepted the job the caller quits and
// the helper takes over. Every function blocks its caller (the hand-off up
// to the reply limit) and holds no shared state; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"

namespace molvex::selfupdate {

// The bundle and the executable inside it, both absolute.
struct InstallerLayout {
  std::string bundle;      // ".../Molvex Pelorin.app"
  std::string executable;  // bundle + "/Contents/MacOS/MolvexPelorin"
};

// The bundle identifier an installed Info.plist must carry (a build setting).
std::string_view bundleIdentifier();

// A folder that is an installed bundle: a real folder named "*.app" (any
// case) whose executable path resolves to itself and whose Info.plist
// passes the identity check without a version.
Result<InstallerLayout> installationAt(const std::string& bundle);
// The bundle three levels above the executable (absolute, links resolved),
// which must be its installed executable.
Result<InstallerLayout> installedApplication(const std::string& executable);
// The same for the running program.
Result<InstallerLayout> currentInstallerLayout();

// The bundle's Contents/Info.plist (at most its first 65,536 bytes, no
// document type or entity processed) names this executable, identifier and
// package type, and with a non-empty version that version twice.
Result<void> verifyInstallerBundleInfo(const std::string& bundle, std::string_view version);

// The stage folder: ".molvex-pelorin-update-" and a token of 26 base32
// characters (130 random bits), beside the bundle, mode 0700.
inline constexpr std::string_view installerStagePrefix = ".molvex-pelorin-update-";
fs::StageName installerStageName();
// Whether token is the random part of such a name.
bool installerToken(std::string_view token);

// The stage's lock: every process working in a stage (the application
// handing off, the helper) holds the stage folder itself locked shared for
// its whole life, so a stage that can be locked exclusively belongs to no
// live run. Each lock belongs to its open descriptor and goes with the
// process. A held stage is removed (remove: fs::ErrBusy while another
// process holds it too, no error once it is gone) by first renaming it
// aside to a name no recovery reads as a stage, also where the file system
// has no rename flags, so a kill during the deletion leaves only something
// to sweep; kept (keep) it stays for a later start.
using InstallerStage = fs::Stage;
// A new stage in folder with its lock held shared; nothing is in it yet.
// When the value goes the stage is removed unless another process holds it
// too (then only let go) or it was kept.
Result<InstallerStage> makeInstallerStage(const std::string& folder);
// The lock of an existing stage, held shared (for the helper started in
// it). Fails while a settling start holds it, or once the stage is gone.
Result<InstallerStage> holdInstallerStage(const std::string& stage);
// The lock taken exclusively without waiting: only while no process works
// in the stage. A held lock fails with fs::ErrBusy. Removed when the value
// goes unless kept.
Result<InstallerStage> claimInstallerStage(const std::string& stage);
// The folder is a directory (not a link) of the effective user that group
// and others cannot reach. An lstat failure is returned as it is.
Result<void> checkInstallerStage(const std::string& folder);

// The stage's entries.
inline constexpr std::string_view installerDownload = "download";
inline constexpr std::string_view installerHelper = "molvex-install-helper";

inline constexpr int64_t maxInstallerPackage = 536'870'912;

// A regular file of 1 to maxInstallerPackage bytes, opened read-only and
// checked to be the file that was looked at.
Result<fs::Fd> openInstallerFile(const std::string& path);
// source into a new file target (created exclusively with mode); returns
// the SHA-256 of the bytes copied. A copy and a close failure are joined.
Result<std::array<uint8_t, 32>> copyInstallerFile(const std::string& target, const std::string& source, uint32_t mode);

// What the application asks of the helper: one JSON object and a line feed
// on its standard input.
struct InstallerJob {
  std::string Target;                // base name of the installed bundle
  std::string Version;               // the release's version
  std::array<uint8_t, 32> SHA256{};  // the release's signed digest
  int64_t Parent = 0;                // process id of the application
};
// The helper's answer on its standard output: empty Error accepts the job.
struct InstallerReply {
  std::string Error;
};

inline constexpr size_t maxInstallerMessage = 4'096;

// The job as written: compact JSON and a line feed.
std::string encodeInstallerJob(const InstallerJob& job);
// The job as the helper takes it: at most maxInstallerMessage bytes, valid
// UTF-8, one object, exact keys and no others, "SHA256" exactly 32 numbers
// 0 to 255. The error is internal; the helper words its own.
Result<InstallerJob> decodeInstallerJob(std::string_view bytes);
std::string encodeInstallerReply(const InstallerReply& reply);
// The length of the first complete JSON value in bytes (white space before
// it included), or 0 while it is still incomplete. Scalars at the end of
// the bytes count as incomplete.
size_t completeJSONValue(std::string_view bytes);
// One reply object with "Error" and no other key.
Result<InstallerReply> decodeInstallerReply(std::string_view bytes);

// Starts the helper copy in its stage with the single argument
// "--molvex-install-update", writes the job and waits up to the reply limit
// (45 s) for its reply. No error: the helper accepted and runs on by
// itself. Otherwise the helper has been killed and waited for.
Result<void> startInstallerHelper(const std::string& helper, const InstallerJob& job);

// The whole hand-off of a downloaded package with its signed version and
// digest; on any failure the stage is gone again.
Result<void> launchPortableInstaller(const std::string& package, std::string_view version,
                                     const std::array<uint8_t, 32>& sha256);
Result<void> LaunchInstaller(const std::string& package, std::string_view version,
                             const std::array<uint8_t, 32>& sha256);

// The started version's side of an installation. The helper tells every
// version it starts why in MOLVEX_PELORIN_INSTALL_RESULT
// ("action:token:version:helper pid"). keepInstallResult takes the variable
// out of the environment once, in main before any thread starts, so no
// child inherits it and nothing reads the environment while the window's
// libraries may; PendingLaunch and ConfirmLaunch use the kept value.
void keepInstallResult();
// The kept value begins with "confirm:": the bridge waits for ConfirmLaunch.
bool PendingLaunch();
// Once, at the first update state: no value is a normal start; "confirm"
// writes the stage's marker when this is the version the helper started;
// the rollback actions give their text. The value is used up.
Result<void> ConfirmLaunch(std::string_view version);

#ifdef MOLVEX_TEST_BUILD
// The kept value for tests; nothing clears it.
void setInstallResultForTest(std::optional<std::string> value);
#endif

}  // namespace molvex::selfupdate
