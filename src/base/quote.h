// Quoting of text for messages, in the exact form of Go's "%q": the quoted
// text is valid UTF-8 and shows every non-printable character and every
// invalid byte as an escape, so an odd value is visible in an error message.
#pragma once

#include <string>
#include <string_view>

namespace molvex {

// s in double quotes. `"` and `\` are escaped; \a \b \f \n \r \t \v name
// their controls; printable characters (isPrintRune) stay as they are; each
// invalid UTF-8 byte and other bytes below 0x80 become \xNN, other
// characters \uXXXX or \UXXXXXXXX, all with lower-case hex digits.
std::string goQuote(std::string_view s);

// cp in single quotes, by the same rules with `'` escaped instead of `"`.
// A surrogate or a value above U+10FFFF is quoted as U+FFFD.
std::string goQuoteRune(char32_t cp);

}  // namespace molvex
