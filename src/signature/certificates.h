// Reading the certificate list that certmgr prints for the personal store:
// which blocks count, the display name of a subject and the tool's dates.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "signature/signature.h"

namespace molvex::signature {

// A moment of the listing with the offset of the zone it was written in.
struct CertificateTime {
  SystemTime at;
  long offset = 0;  // seconds east of UTC
  // RFC 3339 with that offset ("Z" for none).
  std::string rfc3339() const;
};

// The certificates of a listing with a linked key, valid at now, each
// thumbprint once (the first block wins), by subject and then thumbprint.
std::vector<Certificate> parseCertificates(std::string_view listing, SystemTime now);

// The first common name of a subject, unquoted and without controls;
// "Сертификат без общего имени" when there is none.
std::string displayName(std::string_view subject);

// "DD/MM/YYYY HH:MM:SS ZZZ" or "DD.MM.YYYY HH:MM:SS ZZZ": "UTC", an
// abbreviation of this computer's zone with its offset, any other with
// offset 0. Nothing when the text is neither.
std::optional<CertificateTime> parseCertificateTime(std::string_view text);

}  // namespace molvex::signature
