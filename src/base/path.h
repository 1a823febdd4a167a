// Lexical path handling with fixed rules: identifiers and lock names are
// hashed from the cleaned text, so "/a/b/", "//a//b" and "/a/./c/../b" must
// all give "/a/b". std::filesystem::lexically_normal keeps trailing
// separators and differs on "..", so it is not used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace molvex::path {

// Repeated separators collapse, "." elements go, ".." removes the element
// before it, ".." at the start of a rooted path is dropped ("/.." is "/"),
// a trailing separator is dropped; an empty result is ".".
std::string clean(std::string_view p);

// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string join(std::initializer_list<std::string_view> elems);

// clean(p) when p is absolute, else clean(working folder + "/" + p).
Result<std::string> absolute(std::string_view p);

bool isAbsolute(std::string_view p);
// Everything before the last element ("." when none, "/" for the root).
std::string dir(std::string_view p);
// The last element after dropping trailing separators ("/" for the root, "."
// for an empty path).
std::string base(std::string_view p);

}  // namespace molvex::path
