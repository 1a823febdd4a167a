// The earlier installation's configuration and the migration state file:
// reading and checking "config.mv" row by row, the profile each row becomes,
// the state of the schedule transfer, and the page's records.
#include "storage/legacy_backup.h"

#include <string.h>

#include <chrono>
#include <set>

#include "backup/setup_key.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/fs/fs.h"
#include "storage/backup_profiles.h"
#include "storage/folders.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

// Turns the rows of the old configuration into checked backup profiles and keeps the small state
// file that says how far the schedule move has come. Reading goes from file checks to the JSON
// parse to the row decoder, and one bad row fails the whole reading, so a caller gets a full list
// or an error. Server and folder identify a profile, in the derived id as well as in the search
// for a match. The revision hash ties an import to the preview it was started from. The functions
// share no state in memory; callers bring their own locking.
constexpr size_t kMaxMigrationBytes = 1 << 20;
// 9999-12-31T23:59:59Z, the last moment RFC 3339 can write.
constexpr int64_t kLastRFC3339Second = 253402300799;

Error broken() { return Error(msg::kLegacyConfigBroken, ErrorKind::Corrupt); }
Error unreadableMigration() { return Error(msg::kLegacyMigrationUnreadable, ErrorKind::Corrupt); }

// The bytes stay wiped on every way out: they hold access codes and passwords.
struct Wipe {
  // A reference, not a copy: the string must be declared before its Wipe, so that it still exists
  // when the destructor runs. What is wiped is the content at that moment, so the string must not
  // be moved from or shortened earlier.
  std::string& bytes;
  ~Wipe() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

// A member that is absent or of the given kind; anything else damages the row.
Result<std::string> rowText(const json::Object& row, std::string_view key) {
  const json::Value* v = row.find(key);
  if (!v || v->isNull()) return std::string();
  if (!v->isString()) return fail(broken());
  return v->asString();
}

// The time is only informative, so a missing, non-numeric or out-of-range value gives an empty
// string instead of failing the row as rowText does. Zero and negative numbers count as unknown;
// 1700000000 becomes 2023-11-14T22:13:20Z.
std::string lastSuccessOf(const json::Object& row) {
  const json::Value* v = row.find("lastSync");
  if (!v || !v->isNumber()) return {};
  auto seconds = v->toInt64();
  if (!seconds || *seconds < 1 || *seconds > kLastRFC3339Second) return {};
  return formatRFC3339(SystemTime(std::chrono::seconds(*seconds)));
}

std::string lower(std::string_view s) { return toLowerSimple(s); }

}  // namespace

bool isLegacyTarget(const std::vector<LegacyMigrationTarget>& targets, std::string_view profileID) {
  for (const auto& t : targets)
    if (t.profileID == profileID) return true;
  return false;
}

json::Value toJSON(const BackupPlatformStatus& s) {
  return json::Object{
      {"supportsSMB", s.SupportsSMB},
      {"systemMode", s.SystemMode},
      {"canUseSystem", s.CanUseSystem},
      {"requiresAdministrator", s.RequiresAdministrator},
      {"requiresInstallation", s.RequiresInstallation},
      {"legacyImportAvailable", s.LegacyImportAvailable},
      {"installationPath", s.InstallationPath},
  };
}

Result<BackupProfile> decodeLegacyBackupProfile(const json::Value& v) {
  if (!v.isObject()) return fail(broken());
  const json::Object& row = v.asObject();
  std::string conf = MX_TRY(rowText(row, "conf"));
  std::string folder = MX_TRY(rowText(row, "path"));
  std::string login = MX_TRY(rowText(row, "pathLogin"));
  std::string secret = MX_TRY(rowText(row, "pathSecret"));
  std::string password = MX_TRY(rowText(row, "pathPwd"));
  // Declared before the first step that can fail on the content, so the three strings are wiped on
  // the error returns below as well as on success.
  Wipe wipeConf{conf}, wipeSecret{secret}, wipePassword{password};

  backup::ConfigKey key = MX_TRY(backup::decodeConfigKey(conf));
  folder = std::string(trimSpace(folder));
  if (!folder.empty()) folder = path::clean(folder);
  // The zero byte keeps the two parts apart: without it server "ab" with folder "c" would hash the
  // same as server "a" with folder "bc". The folder is trimmed and cleaned first, so that
  // spellings which clean to one path share an id.
  std::string identity = key.server;
  identity.push_back('\0');
  identity += folder;
  auto digest = sha256(lower(identity));

  BackupProfile p;
  // The first 12 of the 32 digest bytes give 24 hexadecimal digits, so an id is 28 characters with
  // its prefix. Changing what goes into the hash would give known profiles new ids, and the repeat
  // checks that compare ids would stop recognising them.
  p.ID = "php-" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
  p.ServerURL = key.server;
  p.AccessCode = key.accessCode;
  p.OutputDir = folder;
  p.NetworkLogin = login;
  p.NetworkPassword = password;
  ::explicit_bzero(key.accessCode.data(), key.accessCode.size());
  // A row with a protected password is refused as a whole, even when a plain one stands beside it;
  // a plain "pathPwd" goes on with the profile.
  if (!secret.empty()) return fail(msg::kLegacyWindowsSecret, ErrorKind::Unsupported);
  // Normalised against an empty profile, so nothing is inherited from an earlier one. The
  // completeness check comes after it and judges the values that would be stored.
  MX_CHECK(normalizeBackupProfile(p, BackupProfile{}, true));
  if (!configured(p)) return fail(msg::kLegacyProfileIncomplete, ErrorKind::Invalid);
  return p;
}

Result<LegacyBackupConfig> readLegacyBackupSettings(const std::string& file) {
  // lstat looks at the entry itself, so a link is refused here as not regular. The entry can still
  // change before it is opened, which is why the read below repeats both the size limit and the
  // refusal to follow links.
  fs::FileInfo info = MX_TRY(fs::current().lstat(file));
  if (info.type != fs::FileType::Regular) return fail(msg::kLegacyConfigNotRegular, ErrorKind::Invalid);
  if (info.size > kMaxLegacyConfigBytes) return fail(broken());
  auto read = fs::readFile(file, {.maxBytes = kMaxLegacyConfigBytes, .noFollow = true});
  if (!read) {
    // Grown past the limit since the look-up.
    if (read.error().isKind(ErrorKind::Invalid) && read.error().sysErrno() == 0) return fail(broken());
    // Passed on unwrapped: the import recognises a missing file by this error and treats it
    // differently from an unreadable one.
    return fail(read.error());
  }
  std::string bytes = std::move(*read);
  Wipe wipe{bytes};

  auto parsed = json::parse(bytes, {.maxBytes = kMaxLegacyConfigBytes, .maxDepth = 8});
  if (!parsed || !parsed->isArray()) return fail(broken());
  const json::Array& rows = parsed->asArray();
  if (rows.empty() || rows.size() > kMaxLegacyProfiles) return fail(broken());
  // All rows are checked for their kind before the first is decoded, so a damaged array is
  // reported as a broken file and not as a fault of one profile.
  for (const json::Value& row : rows)
    if (!row.isObject()) return fail(broken());

  LegacyBackupConfig out;
  std::set<std::string> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows are counted from 1 in messages: index 0 is reported as profile 1.
    const std::string number = std::to_string(i + 1);
    auto profile = decodeLegacyBackupProfile(rows[i]);
    if (!profile) return fail(profile.error().wrap(msg::fill(msg::kLegacyProfilePrefix, {number})));
    // Ids ignore letter case, so two rows that differ only in the case of server or folder repeat
    // each other and fail the reading. An import can therefore rely on distinct ids within the
    // list.
    if (!seen.insert(profile->ID).second)
      return fail(msg::fill(msg::kLegacyProfileRepeats, {number}), ErrorKind::Invalid);
    out.profiles.push_back({std::move(*profile), lastSuccessOf(rows[i].asObject())});
  }
  // Taken over the raw bytes and not the parsed rows, so even a change of spacing in the file
  // gives another digest and with it another revision. It must be computed before the bytes are
  // wiped on return.
  out.digest = sha256(bytes);
  return out;
}

// The preview uses this to mark rows that already exist, the import to reuse a profile instead of
// adding one. Both must keep the same rule, or the page would announce something else than the
// import does.
std::optional<size_t> legacyProfileMatch(const std::vector<BackupProfile>& current, const BackupProfile& p) {
  const std::string server = lower(p.ServerURL), folder = lower(p.OutputDir);
  for (size_t i = 0; i < current.size(); ++i)
    if (lower(current[i].ServerURL) == server && lower(current[i].OutputDir) == folder) return i;
  return std::nullopt;
}

json::Value toJSON(const LegacyMigrationState& s) {
  json::Array targets;
  for (const auto& t : s.targets)
    targets.push_back(json::Object{{"id", t.profileID}, {"time", t.time}, {"scope", t.scope}});
  json::Object o{{"targets", std::move(targets)}, {"done", s.done}};
  // An empty identity is left out; the reader takes an absent member as empty, so the state comes
  // back unchanged.
  if (!s.identity.empty()) o.set("identity", s.identity);
  return o;
}

std::string legacyMigrationPath(const std::string& root) { return path::join({root, "legacy-backup-migration.json"}); }

Result<LegacyMigrationState> readLegacyMigrationState(const std::string& root) {
  auto text = fs::readFile(legacyMigrationPath(root), {.maxBytes = kMaxMigrationBytes, .noFollow = true});
  if (!text) {
    // The empty state has no targets and is not done, which an import takes as not yet begun.
    // Other read errors must not end here, or a transfer under way would look like one that never
    // started.
    if (isNotFoundError(text.error())) return LegacyMigrationState{};
    return fail(text.error());
  }
  auto parsed = json::parse(*text, {.maxBytes = kMaxMigrationBytes, .maxDepth = 8});
  if (!parsed || !parsed->isObject()) return fail(unreadableMigration());
  LegacyMigrationState s;
  const json::Object& o = parsed->asObject();
  // Returns false only for a member of the wrong kind. An absent or null one leaves the target
  // string at its default and counts as fine.
  auto text_ = [&](const json::Object& from, std::string_view key, std::string& into) {
    const json::Value* v = from.find(key);
    if (!v || v->isNull()) return true;
    if (!v->isString()) return false;
    into = v->asString();
    return true;
  };
  if (const json::Value* targets = o.find("targets"); targets && !targets->isNull()) {
    if (!targets->isArray()) return fail(unreadableMigration());
    for (const json::Value& t : targets->asArray()) {
      // One damaged target fails the whole state. Skipping it would drop a profile from the
      // transfer without a word, and its job would stay off after the old schedule is stopped.
      if (!t.isObject()) return fail(unreadableMigration());
      LegacyMigrationTarget target;
      if (!text_(t.asObject(), "id", target.profileID) || !text_(t.asObject(), "time", target.time) ||
          !text_(t.asObject(), "scope", target.scope))
        return fail(unreadableMigration());
      s.targets.push_back(std::move(target));
    }
  }
  if (const json::Value* done = o.find("done"); done && !done->isNull()) {
    if (!done->isBool()) return fail(unreadableMigration());
    s.done = done->asBool();
  }
  if (!text_(o, "identity", s.identity)) return fail(unreadableMigration());
  return s;
}

json::Value toJSON(const LegacyBackupPreview& p) {
  json::Array profiles;
  for (const auto& row : p.profiles) {
    json::Object o{{"serverUrl", row.serverUrl}, {"outputDir", row.outputDir}};
    if (!row.lastSuccessAt.empty()) o.set("lastSuccessAt", row.lastSuccessAt);
    if (!row.networkLogin.empty()) o.set("networkLogin", row.networkLogin);
    // The page learns whether a password is stored, never the password itself.
    o.set("networkPasswordStored", row.networkPasswordStored);
    o.set("alreadyExists", row.alreadyExists);
    profiles.push_back(std::move(o));
  }
  return json::Object{
      {"available", p.available},
      {"revision", p.revision},
      {"scheduleEnabled", p.scheduleEnabled},
      {"scheduleTime", p.scheduleTime},
      {"profiles", std::move(profiles)},
      {"imported", p.imported},
      {"scheduleTransferred", p.scheduleTransferred},
  };
}

// Equal inputs give an equal text, and a change in one of them, such as a schedule time going from
// 02:00 to 03:00, gives another. The order of the profiles counts too.
std::string legacyBackupRevision(const std::array<uint8_t, 32>& source, const std::vector<BackupProfile>& current,
                                 const jobs::LegacyBackupSchedule& schedule, const LegacyMigrationState& migration) {
  json::Array sourceBytes;
  for (uint8_t b : source) sourceBytes.push_back(json::Value(static_cast<unsigned>(b)));
  json::Array profiles;
  for (const BackupProfile& p : current) profiles.push_back(toJSON(p));
  json::Value record = json::Object{
      {"Source", std::move(sourceBytes)},
      {"Current", std::move(profiles)},
      {"Schedule", json::Object{{"Exists", schedule.Exists},
                                {"Enabled", schedule.Enabled},
                                {"At", schedule.At},
                                {"Identity", schedule.Identity}}},
      {"Migration", toJSON(migration)},
  };
  std::string text = json::compact(record);
  // The compact text holds the current profiles in their stored form, so it is wiped once hashed.
  Wipe wipe{text};
  return sha256Hex(text);
}

}  // namespace molvex::storage
