// A reader of one JSON text held in memory, for decoders that know the shape
// they expect and want the strings without copies: a string comes back as a
// view into the text, or into the scanner's own storage when it needed
// decoding (escapes, bytes that are not UTF-8). It accepts exactly the texts
// parse() accepts and decodes strings as parse() does, but gives no reasons:
// once anything is not what the caller asked for (bad JSON, another type,
// nesting past the limit) every call fails and failed() says so, and the
// caller that needs the error reads the text again with parse().
//
// A member's value must be taken (one of the value calls) before the next
// member; calls out of that order fail the scan. Views stay valid while the
// text and the scanner live (reset() ends them). One Scanner belongs to one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace molvex::json {

class Scanner {
 public:
  // maxDepth: open arrays and objects at once, as ReadLimits (at most 64).
  explicit Scanner(std::string_view text = {}, size_t maxDepth = 64);

  // Starts over on another text; the views handed out so far end.
  void reset(std::string_view text);

  bool failed() const { return failed_; }

  enum class Kind { Null, Bool, Number, String, Array, Object, Bad };
  // What the next value is, without taking it.
  Kind peek();

  // "{": then nextMember until it returns false.
  bool beginObject();
  // The next member's name; false at the end of the object (taken) or on a
  // failure.
  bool nextMember(std::string_view& name);
  // "[": then nextItem until it returns false.
  bool beginArray();
  bool nextItem();

  bool string(std::string_view& out);
  // A number of any form, its text as written.
  bool number(std::string_view& text);
  // A number written as an integer (no fraction or exponent) that fits, as
  // Value::toInt64 takes it.
  bool integer(int64_t& out);
  bool boolean(bool& out);
  bool null();
  // Any value, checked as parse() checks it.
  bool skip();

  // Nothing but white space after the top-level value.
  bool finish();

 private:
  bool bad() {
    failed_ = true;
    return false;
  }
  void skipSpace();
  // At a value's place: white space skipped, the place taken.
  bool valuePlace();
  bool open(bool object);
  bool separator(char end, bool& more);

  std::string_view s_;
  size_t pos_ = 0;
  size_t maxDepth_;
  size_t depth_ = 0;
  uint64_t objects_ = 0;  // bit d: the container at depth d+1 is an object
  uint64_t started_ = 0;  // bit d: it has had an element
  bool wantValue_ = true;
  bool failed_ = false;
  std::deque<std::string> decoded_;  // strings that needed decoding
  std::string scratch_;              // skipped strings
};

}  // namespace molvex::json
