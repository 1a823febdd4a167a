// Text encodings of bytes: hexadecimal, base32 (RFC 4648, upper case, no
// padding) and base64 (standard with padding, and URL-safe without). The
// decoders are strict: anything an encoder would not produce is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex {

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(std::string_view bytes);
// Either case; an odd length or a non-hex character gives
// "некорректная шестнадцатеричная строка".
Result<std::string> hexDecode(std::string_view text);
// Lower-case digits only (as a digest is written), hex.size() / 2 bytes into
// out in one pass, nothing allocated: false for an odd length or any other
// character, out's bytes then unspecified.
bool lowerHexDecode(std::string_view hex, unsigned char* out);

// RFC 4648 standard alphabet, upper case, without padding.
std::string base32Encode(std::string_view bytes);
// Unpadded upper-case text only; a length no encoder produces, another
// character or non-zero leftover bits give "некорректная строка base32".
Result<std::string> base32Decode(std::string_view text);

// RFC 4648 standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// Padding required, no white space, non-zero trailing bits refused:
// "некорректная строка base64".
Result<std::string> base64Decode(std::string_view text);

// RFC 4648 URL-safe alphabet ("-" and "_"), without padding.
std::string base64UrlEncode(std::string_view bytes);
// Unpadded URL-safe text only, strict as base64Decode.
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace molvex
