// Decoding of HTML character references in text content, by the WHATWG
// rules: named references from the standard's table (the legacy names also
// without ";", longest match first), decimal and hexadecimal references
// with the windows-1252 remapping of 0x80-0x9F, and U+FFFD for NUL,
// surrogates and values above U+10FFFF. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace molvex::pelorin {

// s with every character reference replaced by the characters it stands
// for; anything that is not a reference is copied unchanged.
std::string decodeHTMLReferences(std::string_view s);

// text with "&", "<", ">", "'" and '"' written as references, for texts the
// page inserts as markup.
std::string escapeHTML(std::string_view text);

}  // namespace molvex::pelorin
