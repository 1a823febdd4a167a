#include "storage/settings.h"

#include "storage/messages.h"

namespace molvex::storage {

namespace {

Error badInput(std::string_view key) {
  return Error(std::string(msg::kBadSettingsInput) + ": поле «" + std::string(key) + "»", ErrorKind::Invalid);
}

// Field readers: an absent member or (for scalars) null keeps the value, as
// the settings have always been read; any other type mismatch is refused.
Result<void> readBool(const json::Object& o, std::string_view key, bool& out) {
  const json::Value* v = o.find(key);
  if (!v || v->isNull()) return {};
  if (!v->isBool()) return fail(badInput(key));
  out = v->asBool();
  return {};
}

Result<void> readString(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = o.find(key);
  if (!v || v->isNull()) return {};
  if (!v->isString()) return fail(badInput(key));
  out = v->asString();
  return {};
}

Result<void> readInt(const json::Object& o, std::string_view key, int64_t& out) {
  const json::Value* v = o.find(key);
  if (!v || v->isNull()) return {};
  auto n = v->toInt64();
  if (!n) return fail(badInput(key));
  out = *n;
  return {};
}

void putOmit(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.set(key, v);
}

void putOmit(json::Object& o, const char* key, bool v) {
  if (v) o.set(key, true);
}

}  // namespace

Settings defaultSettings() {
  Settings s;
  s.FontSize = kDefaultFontSize;
  s.ArchiveSignatureMethod = kDefaultSignatureMethod;
  s.ArchivePolicy = archive::DefaultPolicy();
  return s;
}

Result<BackupProfile> decodeBackupProfile(const json::Value& v) {
  if (!v.isObject()) return fail(badInput("backupProfiles"));
  const json::Object& o = v.asObject();
  BackupProfile p;
  MX_CHECK(readString(o, "id", p.ID));
  MX_CHECK(readString(o, "serverUrl", p.ServerURL));
  MX_CHECK(readString(o, "outputDir", p.OutputDir));
  MX_CHECK(readString(o, "accessCode", p.AccessCode));
  MX_CHECK(readBool(o, "keyStored", p.KeyStored));
  MX_CHECK(readString(o, "scheduleTime", p.ScheduleTime));
  MX_CHECK(readString(o, "networkLogin", p.NetworkLogin));
  MX_CHECK(readString(o, "networkPassword", p.NetworkPassword));
  MX_CHECK(readBool(o, "networkPasswordStored", p.NetworkPasswordStored));
  MX_CHECK(readBool(o, "clearNetworkPassword", p.ClearNetworkPassword));
  MX_CHECK(readString(o, "networkSecret", p.NetworkSecret));
  MX_CHECK(readBool(o, "legacySyncLock", p.LegacySyncLock));
  return p;
}

Result<Settings> decodeSettings(const json::Value& v, Settings s) {
  if (!v.isObject()) return fail(Error(msg::kBadSettingsInput, ErrorKind::Invalid));
  const json::Object& o = v.asObject();
  MX_CHECK(readString(o, "edition", s.Edition));
  MX_CHECK(readInt(o, "fontSize", s.FontSize));
  MX_CHECK(readBool(o, "archiveEnabled", s.ArchiveEnabled));
  MX_CHECK(readBool(o, "backupEnabled", s.BackupEnabled));
  MX_CHECK(readString(o, "archiveServer", s.ArchiveServer));
  MX_CHECK(readString(o, "archiveFolder", s.ArchiveFolder));
  if (const json::Value* p = o.find("archivePolicy")) {
    if (p->isNull()) {
      s.ArchivePolicy.reset();
    } else {
      auto decoded = archive::decodePolicy(*p, s.ArchivePolicy.value_or(archive::Policy{}));
      if (!decoded) return fail(badInput("archivePolicy"));
      s.ArchivePolicy = *decoded;
    }
  }
  MX_CHECK(readString(o, "archiveDefaultFolder", s.ArchiveDefaultFolder));
  MX_CHECK(readString(o, "archiveActiveFolder", s.ArchiveActiveFolder));
  MX_CHECK(readBool(o, "archiveKeyStored", s.ArchiveKeyStored));
  MX_CHECK(readString(o, "archiveAccessCode", s.ArchiveAccessCode));
  MX_CHECK(readString(o, "archiveTspUrl", s.ArchiveTSPURL));
  MX_CHECK(readString(o, "archiveSignatureMethod", s.ArchiveSignatureMethod));
  MX_CHECK(readString(o, "archiveCryptoServer", s.ArchiveCryptoServer));
  MX_CHECK(readString(o, "archiveCryptoServerAccessCode", s.ArchiveCryptoServerAccessCode));
  MX_CHECK(readBool(o, "archiveCryptoServerKeyStored", s.ArchiveCryptoServerKeyStored));
  MX_CHECK(readString(o, "backupServer", s.BackupServer));
  MX_CHECK(readString(o, "backupDestination", s.BackupDestination));
  MX_CHECK(readBool(o, "backupKeyStored", s.BackupKeyStored));
  MX_CHECK(readString(o, "backupAccessCode", s.BackupAccessCode));
  if (const json::Value* list = o.find("backupProfiles")) {
    if (list->isNull()) {
      s.BackupProfiles.clear();
      s.backupProfilesPresent = false;
    } else {
      if (!list->isArray()) return fail(badInput("backupProfiles"));
      s.BackupProfiles.clear();
      for (const json::Value& item : list->asArray()) s.BackupProfiles.push_back(MX_TRY(decodeBackupProfile(item)));
      s.backupProfilesPresent = true;
    }
  }
  return s;
}

json::Value toJSON(const BackupProfile& p) {
  json::Object o;
  o.set("id", p.ID);
  o.set("serverUrl", p.ServerURL);
  o.set("outputDir", p.OutputDir);
  putOmit(o, "accessCode", p.AccessCode);
  o.set("keyStored", p.KeyStored);
  o.set("scheduleTime", p.ScheduleTime);
  putOmit(o, "networkLogin", p.NetworkLogin);
  putOmit(o, "networkPassword", p.NetworkPassword);
  o.set("networkPasswordStored", p.NetworkPasswordStored);
  putOmit(o, "clearNetworkPassword", p.ClearNetworkPassword);
  putOmit(o, "networkSecret", p.NetworkSecret);
  putOmit(o, "legacySyncLock", p.LegacySyncLock);
  return o;
}

json::Value toJSON(const Settings& s) {
  json::Object o;
  putOmit(o, "edition", s.Edition);
  o.set("fontSize", static_cast<long long>(s.FontSize));
  o.set("archiveEnabled", s.ArchiveEnabled);
  o.set("backupEnabled", s.BackupEnabled);
  o.set("archiveServer", s.ArchiveServer);
  o.set("archiveFolder", s.ArchiveFolder);
  o.set("archivePolicy", s.ArchivePolicy ? archive::toJSON(*s.ArchivePolicy) : json::Value());
  putOmit(o, "archiveDefaultFolder", s.ArchiveDefaultFolder);
  putOmit(o, "archiveActiveFolder", s.ArchiveActiveFolder);
  o.set("archiveKeyStored", s.ArchiveKeyStored);
  putOmit(o, "archiveAccessCode", s.ArchiveAccessCode);
  o.set("archiveTspUrl", s.ArchiveTSPURL);
  o.set("archiveSignatureMethod", s.ArchiveSignatureMethod);
  o.set("archiveCryptoServer", s.ArchiveCryptoServer);
  putOmit(o, "archiveCryptoServerAccessCode", s.ArchiveCryptoServerAccessCode);
  o.set("archiveCryptoServerKeyStored", s.ArchiveCryptoServerKeyStored);
  o.set("backupServer", s.BackupServer);
  o.set("backupDestination", s.BackupDestination);
  o.set("backupKeyStored", s.BackupKeyStored);
  putOmit(o, "backupAccessCode", s.BackupAccessCode);
  json::Array profiles;
  for (const BackupProfile& p : s.BackupProfiles) profiles.push_back(toJSON(p));
  o.set("backupProfiles", std::move(profiles));  // [] when empty: null would revive the mirror
  return o;
}

Settings Settings::publicView() const {
  Settings v = *this;
  v.ArchiveKeyStored = !ArchiveAccessCode.empty();
  v.ArchiveCryptoServerKeyStored = !ArchiveCryptoServerAccessCode.empty();
  v.BackupKeyStored = !BackupAccessCode.empty();
  for (BackupProfile& p : v.BackupProfiles) {
    p.KeyStored = !p.AccessCode.empty();
    p.NetworkPasswordStored = !p.NetworkSecret.empty();
    p.AccessCode.clear();
    p.NetworkPassword.clear();
    p.NetworkSecret.clear();
    p.ClearNetworkPassword = false;
    p.LegacySyncLock = false;
  }
  v.ArchiveAccessCode.clear();
  v.ArchiveCryptoServerAccessCode.clear();
  v.BackupAccessCode.clear();
  return v;
}

void Settings::loadBackupProfiles() {
  if (!backupProfilesPresent && BackupProfiles.empty() &&
      (!BackupServer.empty() || !BackupDestination.empty() || !BackupAccessCode.empty())) {
    BackupProfile p;
    p.ID = kDefaultProfileID;
    p.ServerURL = BackupServer;
    p.OutputDir = BackupDestination;
    p.AccessCode = BackupAccessCode;
    p.KeyStored = !BackupAccessCode.empty();
    BackupProfiles.push_back(std::move(p));
  }
  for (BackupProfile& p : BackupProfiles) {
    if (p.ScheduleTime.empty()) p.ScheduleTime = kDefaultScheduleTime;
  }
  const BackupProfile* primary = nullptr;
  for (const BackupProfile& p : BackupProfiles) {
    if (p.ID == kDefaultProfileID) {
      primary = &p;
      break;
    }
  }
  if (!primary && !BackupProfiles.empty()) primary = &BackupProfiles.front();
  if (primary) {
    BackupServer = primary->ServerURL;
    BackupDestination = primary->OutputDir;
    BackupAccessCode = primary->AccessCode;
    if (!BackupAccessCode.empty()) BackupKeyStored = true;
  }
}

void copyArchiveSettings(Settings& next, const Settings& stored) {
  next.ArchiveEnabled = stored.ArchiveEnabled;
  next.ArchiveServer = stored.ArchiveServer;
  next.ArchiveFolder = stored.ArchiveFolder;
  next.ArchivePolicy = stored.ArchivePolicy;
  next.ArchiveDefaultFolder = stored.ArchiveDefaultFolder;
  next.ArchiveActiveFolder = stored.ArchiveActiveFolder;
  next.ArchiveAccessCode = stored.ArchiveAccessCode;
  next.ArchiveKeyStored = stored.ArchiveKeyStored;
  next.ArchiveTSPURL = stored.ArchiveTSPURL;
  next.ArchiveSignatureMethod = stored.ArchiveSignatureMethod;
  next.ArchiveCryptoServer = stored.ArchiveCryptoServer;
  next.ArchiveCryptoServerAccessCode = stored.ArchiveCryptoServerAccessCode;
  next.ArchiveCryptoServerKeyStored = stored.ArchiveCryptoServerKeyStored;
}

void copyBackupSettings(Settings& next, const Settings& stored) {
  next.BackupEnabled = stored.BackupEnabled;
  next.BackupServer = stored.BackupServer;
  next.BackupDestination = stored.BackupDestination;
  next.BackupKeyStored = stored.BackupKeyStored;
  next.BackupAccessCode = stored.BackupAccessCode;
  next.BackupProfiles = stored.BackupProfiles;
  next.backupProfilesPresent = true;
}

}  // namespace molvex::storage
