// Content sniffing by the WHATWG MIME Sniffing standard: the rules for
// identifying a resource with an unknown MIME type over its resource header
// (the first 1445 bytes), and the parsing of a media type's essence.
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace molvex::pelorin {

// The standard's resource header length: sniffing reads no further.
inline constexpr size_t kSniffLength = 1445;

// The computed MIME type of bytes whose type is unknown, without
// parameters ("text/html", "image/png", "text/plain",
// "application/octet-stream", ...). With sniffScriptable the HTML, XML and
// PDF signatures are tried first, as for a resource without a type.
std::string sniffUnknownMimeType(std::string_view bytes, bool sniffScriptable = true);

// The essence of a media type ("type/subtype", lower case, parameters and
// white space dropped); empty when value is not a media type: a missing or
// empty part, a character outside the token set, or a parameter that is not
// name=token or name="quoted string".
std::string mediaTypeEssence(std::string_view value);

}  // namespace molvex::pelorin
