// What the archiving rules keep of a package and the retention they give.
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "archive/policy.h"
#include "base/text.h"

namespace molvex::archive {

namespace {

using namespace std::chrono;

// Reads s[from] to s[from + n - 1] without a bounds test, so the caller must know that s is long
// enough.
bool digits(std::string_view s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Expects characters already known to be digits; the fields read here have at most 4, so int
// cannot overflow.
int number(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

std::optional<year_month_day> isoDate(std::string_view s) {
  // validDate takes exactly the fixed-width form, so formatting the date
  // again gives the same text.
  if (!detail::validDate(s)) return std::nullopt;
  return year_month_day{year{number(s, 0, 4)}, month{static_cast<unsigned>(number(s, 5, 2))},
                        day{static_cast<unsigned>(number(s, 8, 2))}};
}

std::optional<year_month_day> russianDate(std::string_view s) {
  // The length test comes first because the later operands index fixed positions. "05.03.2024" is
  // rewritten as "2024-03-05" and goes through isoDate, which decides whether such a day exists.
  if (s.size() != 10 || s[2] != '.' || s[5] != '.' || !digits(s, 0, 2) || !digits(s, 3, 2) || !digits(s, 6, 4))
    return std::nullopt;
  std::string iso;
  iso.append(s.substr(6, 4)).append("-").append(s.substr(3, 2)).append("-").append(s.substr(0, 2));
  return isoDate(iso);
}

year_month_day localDay(SystemTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                        day{static_cast<unsigned>(tm.tm_mday)}};
}

// The year of the end date, computed without std::chrono's year range
// (which stops at 32767).
int64_t endYear(const Policy& p, year_month_day start) {
  // Days may go through the calendar type: even from year 9999 the largest permitted amount adds
  // about 10,020 years, well below 32767.
  if (p.RetentionUnit == "days") return static_cast<int>(p.retentionUntil(start).year());
  const int64_t months = p.RetentionUnit == "years" ? p.RetentionAmount * 12 : p.RetentionAmount;
  return (int64_t{static_cast<int>(start.year())} * 12 + (static_cast<unsigned>(start.month()) - 1) + months) / 12;
}

}  // namespace

std::optional<year_month_day> approvalDate(const std::vector<ProtocolField>& fields) {
  for (const ProtocolField& f : fields) {
    if (f.Key != "pdate") continue;
    const std::string_view value = trimSpace(f.Value);
    // A "pdate" value in neither form does not end the search; a later field with that key may
    // still supply the date.
    if (auto d = isoDate(value)) return d;
    if (auto d = russianDate(value)) return d;
  }
  return std::nullopt;
}

bool Policy::keepFile(const Document& file) const {
  const std::string p = toLowerSimple(file.Path);
  // Tested before the stem rules below, so neither protocol.zip nor anything under signed/ depends
  // on the scan flags.
  if (p == "protocol.zip" || p.starts_with("signed/")) return ArchiveProtocol;
  if (p.find('/') != std::string::npos) return true;
  const size_t dot = p.rfind('.');
  // Only the last extension is cut: "AKT.pdf" gives "akt", while "akt.v2.pdf" gives "akt.v2",
  // matches no rule and is kept. The view points into p, which must outlive it.
  const std::string_view stem = std::string_view(p).substr(0, dot);
  const bool scan = file.Kind == "scan";
  if (stem == "akt" || stem == "aktn") return ArchiveAct && (!scan || ArchiveActScans);
  if (stem == "protocol") return ArchiveProtocol && (!scan || ArchiveProtocolScans);
  return true;
}

std::vector<Document> Policy::selectedFiles(const std::vector<Document>& files) const {
  if (ArchiveProtocol && ArchiveAct && ArchiveProtocolScans && ArchiveActScans) return files;
  // Two passes, because a signature may stand before the file it signs. kept holds views of the
  // paths in files and takes no signatures, so a signature of a signature is dropped, as is one
  // whose Signs does not match a kept Path exactly, letter case included.
  std::vector<bool> marked(files.size(), false);
  std::unordered_set<std::string_view> kept;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].Kind != "signature" && keepFile(files[i])) {
      marked[i] = true;
      kept.insert(files[i].Path);
    }
  }
  std::vector<Document> out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (marked[i] || (files[i].Kind == "signature" && kept.contains(files[i].Signs))) out.push_back(files[i]);
  }
  return out;
}

std::optional<Retention> Policy::retention(const Entry& entry) const {
  // Rules that were never validated may hold any amount; they give nothing.
  if (RetentionAmount < 1 || RetentionAmount > kMaxRetentionAmount) return std::nullopt;
  if (RetentionUnit != "days" && RetentionUnit != "months" && RetentionUnit != "years") return std::nullopt;
  std::optional<year_month_day> start;
  const char* basis;
  if (RetentionStart == "approved") {
    start = approvalDate(entry.ProtocolFields);
    basis = msg::kBasisApproved;
  } else {
    if (entry.ImportedAt) start = localDay(*entry.ImportedAt);
    basis = msg::kBasisArchived;
  }
  // The year is checked before retentionUntil runs, since months or years within the amount limit
  // can still exceed the calendar type's range. A missing approval date or ImportedAt also ends
  // here.
  if (!start || endYear(*this, *start) >= 10000) return std::nullopt;
  const year_month_day until = retentionUntil(*start);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(until.year()),
                static_cast<unsigned>(until.month()), static_cast<unsigned>(until.day()));
  if (!detail::validDate(text)) return std::nullopt;
  return Retention{text, basis, msg::kRulesActor, entry.ImportedAt};
}

}  // namespace molvex::archive
