/*
 * Turns a module name, a profile folder and an executable path into a checked job identity, and
 * that identity into the text of a launchd property list. Paths go through cleanAbsolutePath
 * first, and the profile's cleaned form feeds both the label and the stored spec, so the two agree
 * on one spelling. launchDefinition then fills the template from a finished spec, escaping the
 * paths for XML on the way. Only the executable check touches the file system; the rest computes
 * on its arguments.
 */
#include "jobs/detail/job.h"

#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "jobs/messages.h"
#include "jobs/modules.h"
#include "platform/fs/layer.h"

namespace molvex::jobs {

Result<std::string> cleanAbsolutePath(std::string_view text) {
  // The limits apply to the text as given, before cleaning, so an overlong path is refused even if
  // its cleaned form would fit.
  if (text.empty() || text.size() > kMaxPathBytes || text.front() != '/' || !isValidUTF8(text) || hasControl(text))
    return fail(msg::kNeedAbsolutePath, ErrorKind::Invalid);
  return path::clean(text);
}

// The digest covers the exact bytes, so callers must pass the cleaned folder; another spelling of
// the same folder would give a second label and thus a second job.
std::string jobLabel(std::string_view base, std::string_view module, std::string_view cleanedProfile) {
  // 12 bytes of the digest: unique enough per folder, short enough for a label.
  return std::string(base) + "." + std::string(module) + "." + sha256Hex(cleanedProfile).substr(0, 24);
}

Result<JobSpec> jobSpec(std::string_view base, std::string_view module, std::string_view profile) {
  if (module != kArchiveModule && !backupProfileID(module)) return fail(msg::kUnknownModule, ErrorKind::Invalid);
  auto folder = cleanAbsolutePath(profile);
  if (!folder) return fail(folder.error().wrap(msg::kProfileFolder));
  JobSpec spec;
  spec.name = jobLabel(base, module, *folder);
  spec.module = std::string(module);
  spec.profile = std::move(*folder);
  return spec;
}

Result<std::string> jobExecutable(std::string_view path) {
  auto cleaned = cleanAbsolutePath(path);
  if (!cleaned) return fail(cleaned.error().wrap(msg::kExecutablePath));
  auto st = fs::current().stat(*cleaned);
  // A failed stat and a path that is no regular file, such as a folder, give the same NotFound
  // error.
  if (!st || st->type != fs::FileType::Regular) return fail(msg::kExecutableMissing, ErrorKind::NotFound);
  return *cleaned;
}

namespace {

// These are the character ranges of XML 1.0: U+0001 and U+FFFE, for example, fall outside them
// even though they can be encoded in UTF-8.
bool xmlAllowed(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string escapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The index advances by the length of each decoded rune, so a multi-byte character is handled as
  // one.
  for (size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    i += r.len;
    switch (r.cp) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      // A parser turns a literal carriage return into a line feed, so it is written as a reference
      // to survive.
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    appendUTF8(out, r.valid && xmlAllowed(r.cp) ? r.cp : kReplacementChar);
  }
  return out;
}

std::string bundleIdentifier(std::string_view base, std::string_view executable) {
  std::string name = path::base(executable);
  if (name == "MolvexBackup") return std::string(base) + ".backup";
  if (name == "MolvexArchive") return std::string(base) + ".archive";
  return std::string(base);
}

// The seven "%s" places are filled strictly by position; moving or adding one means changing the
// value list in launchDefinition too.
const std::string_view kDefinitionTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "  <key>Label</key><string>%s</string>\n"
    "  <key>ProgramArguments</key><array>\n"
    "    <string>%s</string><string>--worker</string><string>%s</string>\n"
    "    <string>--profile</string><string>%s</string>\n"
    "  </array>\n"
    "  <key>AssociatedBundleIdentifiers</key><array><string>%s</string></array>\n"
    "  <key>ProcessType</key><string>Background</string>\n"
    "  %s\n"
    "  %s\n"
    "</dict></plist>\n";

namespace {

// "HH:MM" already checked by the callers; anything else falls back to the
// default time rather than producing a broken schedule.
void hourMinute(std::string_view at, int& hour, int& minute) {
  // The digit arithmetic below relies on this check for length and digits: "07:45" gives hour 7
  // and minute 45.
  if (at.empty() || !validBackupTime(at)) at = kDefaultBackupTime;
  hour = (at[0] - '0') * 10 + (at[1] - '0');
  minute = (at[3] - '0') * 10 + (at[4] - '0');
}

// Replaces the "%s" places of the template in order; values are inserted
// as they are, never read as a format.
std::string fillTemplate(std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(kDefinitionTemplate.size() + 512);
  auto value = values.begin();
  for (size_t i = 0; i < kDefinitionTemplate.size(); ++i) {
    if (kDefinitionTemplate[i] == '%' && i + 1 < kDefinitionTemplate.size() && kDefinitionTemplate[i + 1] == 's' &&
        value != values.end()) {
      out += *value++;
      ++i;
      continue;
    }
    out += kDefinitionTemplate[i];
  }
  return out;
}

}  // namespace

std::string launchDefinition(const JobSpec& spec, std::string_view executable, std::string_view base) {
  // When empty, the template line keeps just its indentation, which is harmless in a property
  // list.
  std::string runAtLoad = spec.calendarOnly ? "" : "<key>RunAtLoad</key><true/>";
  std::string schedule;
  if (spec.module == kArchiveModule) {
    schedule = "<key>StartInterval</key><integer>" + std::to_string(kArchiveInterval) + "</integer>";
  } else {
    int hour = 0, minute = 0;
    hourMinute(spec.at, hour, minute);
    schedule = "<key>StartCalendarInterval</key><dict><key>Hour</key><integer>" + std::to_string(hour) +
               "</integer><key>Minute</key><integer>" + std::to_string(minute) + "</integer></dict>";
  }
  // Only the two paths are escaped. The last two values are markup themselves and would be broken
  // by escaping.
  return fillTemplate({spec.name, escapeXMLText(executable), spec.module, escapeXMLText(spec.profile),
                       bundleIdentifier(base, executable), runAtLoad, schedule});
}

}  // namespace molvex::jobs
