// The JSON layer: one value type whose numbers stay exact decimal text and
// whose objects keep their members in order, a bounded strict reader, and
// writers for the forms the stored files and peers need.
// Values are plain data: copyable, not synchronised.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace molvex::json {

class Value;
namespace detail {
struct ObjectAccess;  // lets the reader fill an Object without re-checking keys
}
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// An object with members in insertion order. set() replaces a member in
// place; keys are compared byte for byte.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Value& set(std::string key, Value v);  // replaces in place or appends
  bool erase(std::string_view key);
  // Defined below Value: Member must be complete first.
  size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  const std::vector<Member>& members() const { return members_; }

  // Equal when both have the same keys with equal values, in any order
  // (JSON objects are unordered; the writer keeps the order).
  bool operator==(const Object&) const;

 private:
  friend struct detail::ObjectAccess;
  std::vector<Member> members_;
};

// The exact decimal text of a JSON number as it was read or made. The writer
// copies it as it is, so a hand-made one must follow the JSON grammar.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

enum class Type { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(Number{std::to_string(n)}) {}
  Value(long n) : v_(Number{std::to_string(n)}) {}
  Value(long long n) : v_(Number{std::to_string(n)}) {}
  Value(unsigned n) : v_(Number{std::to_string(n)}) {}
  Value(unsigned long n) : v_(Number{std::to_string(n)}) {}
  Value(unsigned long long n) : v_(Number{std::to_string(n)}) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Not a number: refused at compile time so 10.0 never sneaks in for a count.
  Value(double) = delete;

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }

  // Accessors; calling the wrong one is a programming error (asserts).
  bool asBool() const { return std::get<bool>(v_); }
  const Number& asNumber() const { return std::get<Number>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Safe lookups: null when this is not an object or lacks the key.
  const Value* find(std::string_view key) const;
  // Integers from a number written as a plain integer (no fraction or
  // exponent) that fits; nothing otherwise.
  std::optional<int64_t> toInt64() const;
  std::optional<uint64_t> toUint64() const;
  // A number of any form parsed as double; nothing when not a number.
  std::optional<double> toDouble() const;

  // Same type and equal contents; numbers compare by their text, so 1, 1.0
  // and 1e0 differ (as do 0 and -0).
  bool operator==(const Value&) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }

// The reader itself never recurses; the values it makes are destroyed,
// compared and written recursively, so keep maxDepth modest.
struct ReadLimits {
  size_t maxBytes = 16 << 20;  // of the whole text
  size_t maxDepth = 64;        // nested arrays and objects; a scalar is depth 0
};

// Exactly one JSON value, optionally surrounded by white space; trailing
// data, bad UTF-8 escapes, depth or size beyond the limits are refused with
// a Russian sentence ("некорректный JSON: ..."). Invalid UTF-8 bytes inside
// strings are read as U+FFFD, one per byte, and so is a \u escape of a lone
// surrogate. A repeated key keeps the first position and the last value.
// The error is ErrorKind::Invalid, its text ending in "(позиция N)", the byte
// offset where reading stopped.
Result<Value> parse(std::string_view text, ReadLimits limits = {});

struct WriteOptions {
  int indent = 0;                // 0: compact; N: N spaces per level, "\n" between
  bool escapeHTML = false;       // "<", ">", "&" as \u003c, \u003e, \u0026
  bool sortKeys = false;         // members by byte order of their keys
  bool trailingNewline = false;  // one "\n" after the value
  bool escapeSlash = false;      // every "/" as \/
};

// Strings: '"' and '\\' escaped, \b \f \n \r \t, other controls as \u00xx
// (lower-case hex), U+2028/U+2029 as \u2028/\u2029, each invalid UTF-8 byte
// as \ufffd, everything else as it is. Empty arrays and objects as [] and {}.
std::string write(const Value& v, const WriteOptions& options = {});

// The same appended to out, so one buffer can serve many values.
void writeTo(std::string& out, const Value& v, const WriteOptions& options = {});
// A string alone, quoted and escaped as write() does it, appended to out.
void writeString(std::string& out, std::string_view s, const WriteOptions& options = {});

// Counts the bytes a writer would append, for a buffer sized exactly before
// a large answer is written into it.
struct SizeCounter {
  size_t size = 0;
  void push_back(char) { ++size; }
  void append(const char*, size_t n) { size += n; }
  SizeCounter& operator+=(std::string_view s) {
    size += s.size();
    return *this;
  }
};
// The length writeString appends for s.
void writeString(SizeCounter& out, std::string_view s, const WriteOptions& options = {});

// The common forms.
inline std::string compact(const Value& v) { return write(v); }
inline std::string indented(const Value& v) { return write(v, {.indent = 2}); }

// Strict decoding of a record: every member key of obj must be one of
// allowed, else "некорректный JSON: неизвестное поле %q".
Result<void> onlyKeys(const Object& obj, std::initializer_list<std::string_view> allowed);

}  // namespace molvex::json
