// The JSON reader on arbitrary bytes. Whatever it accepts must survive being
// written and read again: compact, indented, sorted and HTML-escaped forms
// all read back to an equal value, and the compact form is a fixed point.
// The numeric conversions are checked against the text they came from, and
// the in-memory scanner takes exactly what the reader takes and reads the
// same value from it.
// fuzz-packages: base
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_scan.h"
#include "support/json_scan_walk.h"

namespace {

using namespace molvex;

[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr json::ReadLimits kLimits{.maxBytes = 1 << 20, .maxDepth = 64};
// Written forms may be longer than the input (escapes, U+FFFD for bad bytes)
// but are never deeper.
constexpr json::ReadLimits kReread{.maxBytes = size_t{1} << 30, .maxDepth = 64};

void checkNumbers(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Number: {
      const std::string& t = v.asNumber().text;
      if (!v.toDouble()) die("toDouble failed on a parsed number", t);
      if (auto i = v.toInt64()) {
        if (std::to_string(*i) != t && !(t == "-0" && *i == 0)) die("toInt64 disagrees with the text", t);
      }
      if (auto u = v.toUint64()) {
        if (std::to_string(*u) != t && !(t == "-0" && *u == 0)) die("toUint64 disagrees with the text", t);
      }
      if (t.find_first_of(".eE") != std::string::npos && (v.toInt64() || v.toUint64())) {
        die("a fraction or exponent gave an integer", t);
      }
      break;
    }
    case json::Type::Array:
      for (const auto& e : v.asArray()) checkNumbers(e);
      break;
    case json::Type::Object:
      for (const auto& [k, e] : v.asObject()) checkNumbers(e);
      // With nothing allowed, any member is unknown.
      if (json::onlyKeys(v.asObject(), {}).has_value() != v.asObject().empty()) {
        die("onlyKeys with an empty list", json::compact(v));
      }
      break;
    default:
      break;
  }
}

void reread(const json::Value& v, const json::WriteOptions& options, const char* form) {
  std::string text = json::write(v, options);
  auto again = json::parse(text, kReread);
  if (!again) die(form, again.error().text() + "\n" + text);
  if (!(*again == v)) die("re-read value differs", text);
}

// The scanner, walked into a value and skipped over, against the reader.
void checkScanner(std::string_view input, const json::Value* parsed) {
  json::Scanner walking(input, kLimits.maxDepth);
  auto walked = test::scannedValue(walking);
  const bool accepted = walked && walking.finish();
  if (accepted != (parsed != nullptr))
    die(parsed ? "the scanner refuses what the reader takes" : "the scanner takes what the reader refuses", input);
  if (parsed && !(*walked == *parsed)) die("the scanner reads another value", input);
  json::Scanner skipping(input, kLimits.maxDepth);
  if ((skipping.skip() && skipping.finish()) != (parsed != nullptr)) die("skip disagrees with the reader", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(input, kLimits);
  checkScanner(input, parsed ? &*parsed : nullptr);
  if (!parsed) {
    const std::string& t = parsed.error().text();
    if (t.rfind("некорректный JSON: ", 0) != 0) die("error text without the prefix", t);
    return 0;
  }
  const json::Value& v = *parsed;

  std::string compact = json::compact(v);
  auto again = json::parse(compact, kReread);
  if (!again) die("compact form does not read back", again.error().text() + "\n" + compact);
  if (!(*again == v)) die("compact form reads back different", compact);
  if (json::compact(*again) != compact) die("compact form is not a fixed point", compact);

  reread(v, {.indent = 2}, "indented form does not read back");
  reread(v, {.indent = 1, .escapeHTML = true, .sortKeys = true, .trailingNewline = true},
         "sorted HTML-escaped form does not read back");
  checkNumbers(v);
  return 0;
}
