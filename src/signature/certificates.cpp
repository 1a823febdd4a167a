/*
 * Lists the personal store's certificates by running certmgr and reading the text it prints. The
 * listing is gathered line by line into one block at a time; a header line or the end of the text
 * closes the block, which is then kept or dropped as a whole. Dates are turned into UTC moments
 * for the validity test but keep their offset for display. Apart from the clock passed in, parsing
 * depends on this computer's time zone, which gives meaning to zone abbreviations.
 */
#include "signature/certificates.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "signature/cryptopro.h"
#include "signature/messages.h"

namespace molvex::signature {

namespace {

// certmgr answers one of these when the store holds nothing.
constexpr uint32_t kStoreMissing = 2;
constexpr uint32_t kStoreEmpty = 0x80092004;

// Matches a block's opening line, a number followed directly by three or more dashes, as in
// "1-------".
const RE2& blockHeader() {
  static const RE2 re(R"(^[0-9]+-{3,}$)");
  return re;
}

// The first group takes a quoted value, in which a doubled quote stands for one; the second takes
// an unquoted value up to the next comma. CN must stand at the start or after a comma, so the tail
// of a longer attribute name does not match.
const RE2& commonName() {
  static const RE2 re(R"re((?i)(?:^|,\s*)CN\s*=\s*(?:"((?:[^"]|"")*)"|([^,]*)))re");
  return re;
}

// RE2 has no back-references, so both date separators are captured and parseCertificateTime
// compares them.
const RE2& timeForm() {
  static const RE2 re(
      R"(^(\d{2})([/.])(\d{2})([/.])(\d{4}) (\d{2}):(\d{2}):(\d{2}) ([A-Za-z]{3,5}|[+-]\d{2}|[+-]\d{4})$)");
  return re;
}

// Appends into a fresh string: replacing in place trips g++ 12's overlap
// warning inside std::string::replace.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The offset of abbreviation zone at the local wall time fields, when this
// computer's zone uses that abbreviation then.
std::optional<long> localOffset(const std::string& zone, const std::tm& fields) {
  // Both daylight-saving flags are tried because a wall time can occur twice. Where clocks go back
  // from CEST to CET, 02:30 exists in both, and only the flag tells mktime which is meant.
  for (int dst : {0, 1}) {
    // A fresh copy each round, as mktime rewrites the fields it is given.
    std::tm t = fields;
    t.tm_isdst = dst;
    std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    // Converting back yields the abbreviation and offset really in force at that moment, whatever
    // flag was asked for.
    if (::localtime_r(&at, &back) == nullptr || back.tm_zone == nullptr) continue;
    if (zone == back.tm_zone) return back.tm_gmtoff;
  }
  return std::nullopt;
}

// What has been read of the current block. A date left empty sets no limit when the block is
// closed.
struct Block {
  std::string thumbprint;
  std::string subject;
  std::optional<CertificateTime> notBefore;
  std::optional<CertificateTime> notAfter;
  bool keyLinked = false;
};

}  // namespace

std::string CertificateTime::rfc3339() const {
  // Shifting by the offset makes the UTC formatter print the local wall time. With 09:00 UTC and
  // offset 10800 it prints 12:00:00, and the "Z" then gives way to "+03:00".
  std::string out = formatRFC3339(at + std::chrono::seconds(offset));
  if (offset == 0) return out;
  out.pop_back();  // the "Z"
  // The sign is taken off before dividing, so that -12600 becomes 210 minutes and prints as
  // "-03:30" without a second minus.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
  return out + zone;
}

std::optional<CertificateTime> parseCertificateTime(std::string_view text) {
  int day, month, year, hour, minute, second;
  std::string sep1, sep2, zone;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), timeForm(), &day, &sep1, &month, &sep2, &year, &hour,
                      &minute, &second, &zone))
    return std::nullopt;
  if (sep1 != sep2 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // The pattern checks only the count of digits; this refuses dates such as 31.02.2024 or month
  // 13.
  if (!date.ok()) return std::nullopt;
  std::chrono::sys_seconds wall = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                  std::chrono::minutes(minute) + std::chrono::seconds(second);
  long offset = 0;
  if (zone != "UTC") {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A zone this computer does not use counts as UTC. Numeric zones go the same way: they are
    // compared as names, not calculated.
    offset = localOffset(zone, fields).value_or(0);
  }
  // The wall time was built as if it were UTC, so the offset comes off: 12:00 at offset 10800 is
  // the moment 09:00 UTC.
  return CertificateTime{.at = wall - std::chrono::seconds(offset), .offset = offset};
}

std::string displayName(std::string_view subject) {
  std::string quoted, plain;
  re2::StringPiece in(subject.data(), subject.size());
  if (!RE2::PartialMatch(in, commonName(), &quoted, &plain)) return msg::kNoCommonName;
  // Turns CN="A ""B""" into A "B". A common name that is present but blank gives an empty string,
  // not the "no common name" text.
  std::string value = replaceAll(quoted.empty() ? plain : quoted, "\"\"", "\"");
  std::string_view trimmed = trimSpace(value);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    // Steps by whole characters, so a byte inside a multi-byte letter is not taken for a control.
    // Bytes that do not decode are copied unchanged.
    Rune r = decodeRune(trimmed, i);
    bool control = r.valid && r.cp <= 0xFF && isControl(r.cp);
    if (!control) out.append(trimmed.substr(i, r.len));
    i += r.len;
  }
  return out;
}

std::vector<Certificate> parseCertificates(std::string_view listing, SystemTime now) {
  std::vector<Certificate> out;
  std::set<std::string> taken;
  Block b;
  auto close = [&] {
    bool current = (!b.notBefore || b.notBefore->at <= now) && (!b.notAfter || b.notAfter->at >= now);
    // A thumbprint is marked as taken only when its block is accepted, so an expired or keyless
    // block does not hide a later good one with the same thumbprint.
    if (b.keyLinked && !b.thumbprint.empty() && !taken.contains(b.thumbprint) && current) {
      out.push_back(Certificate{
          .thumbprint = b.thumbprint, .subject = b.subject, .notAfter = b.notAfter ? b.notAfter->rfc3339() : ""});
      taken.insert(b.thumbprint);
    }
    b = Block{};
  };
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = trimSpace(listing.substr(start, end - start));
    start = end + 1;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), blockHeader())) {
      close();
      continue;
    }
    // Only the first colon separates key from value; the colons of a time stay in the value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, colon));
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (key == "Subject") {
      b.subject = displayName(value);
    } else if (key == "SHA1 Thumbprint") {
      auto t = NormalizeThumbprint(value);
      // An unreadable thumbprint becomes empty, which makes close drop the block.
      b.thumbprint = t ? *t : "";
    } else if (key == "PrivateKey Link") {
      b.keyLinked = equalFoldASCII(value, "yes");
    } else if (key == "Not valid before") {
      b.notBefore = parseCertificateTime(value);
    } else if (key == "Not valid after") {
      b.notAfter = parseCertificateTime(value);
    }
  }
  // No header follows the last block, so it has to be closed here.
  close();
  std::sort(out.begin(), out.end(), [](const Certificate& a, const Certificate& c) {
    return std::tie(a.subject, a.thumbprint) < std::tie(c.subject, c.thumbprint);
  });
  return out;
}

Result<std::vector<Certificate>> cryptoPro::Certificates(const Context& ctx) {
  const std::string cryptcp = resolve();
  if (cryptcp.empty()) return fail(msg::kInstall, ErrorKind::Unsupported);
  const std::string folder = path::dir(cryptcp);
  std::string name = path::base(cryptcp);
  // Keeps whatever surrounds the tool's name, so "cryptcp.x64.exe" leads to "certmgr.x64.exe" in
  // the same folder.
  if (size_t at = name.find("cryptcp"); at != std::string::npos) name.replace(at, 7, "certmgr");
  const std::string certmgr = findExecutable({path::join({folder, name}), path::join({folder, "certmgr.exe"})});
  if (certmgr.empty()) return fail(msg::kNoCertmgr, ErrorKind::Unsupported);
  commandResult r = MX_TRY(run(ctx, certmgr, {"-list", "-store", "uMy"}));
  // Must come before the ok() test: these two codes mean an empty list, not a failure.
  if (r.code == kStoreMissing || r.code == kStoreEmpty) return std::vector<Certificate>{};
  if (!r.ok()) return fail(r.failure(msg::kReadCertificates, false));
  return parseCertificates(r.output, std::chrono::system_clock::now());
}

}  // namespace molvex::signature
