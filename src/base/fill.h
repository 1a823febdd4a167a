// Sentences with values put in. Each "%s" or "%d" of the pattern takes the
// next value, in order, as it is: a value is never read as a pattern, so
// names of any length and with any characters fit. A place left without a
// value stays as written and a value without a place is dropped, so a
// pattern that lost its place still gives its sentence; it never throws.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace molvex {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace molvex
