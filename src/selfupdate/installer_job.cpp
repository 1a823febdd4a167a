/*
 * Turns the installer's job and reply into JSON text with a closing line feed and back. Both
 * decoders go through one gate that bounds size and depth, checks UTF-8 and demands exactly the
 * expected keys, and then check the value types themselves. The scanner for a complete value lets
 * a caller with partial input find where the first value ends; judging its grammar is left to the
 * parser.
 */
#include "base/json.h"
#include "base/text.h"
#include "selfupdate/installer.h"

namespace molvex::selfupdate {
namespace {

// What the exchange says of itself; the two sides put their own sentences
// in its place.
constexpr const char* kInvalidMessage = "некорректное сообщение помощника обновления";

Error invalid() { return Error(kInvalidMessage, ErrorKind::Invalid); }

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<json::Object> messageObject(std::string_view bytes, std::initializer_list<std::string_view> keys) {
  if (bytes.size() > maxInstallerMessage || !isValidUTF8(bytes)) return fail(invalid());
  auto v = json::parse(bytes, {.maxBytes = maxInstallerMessage, .maxDepth = 4});
  if (!v || !v->isObject()) return fail(invalid());
  if (!json::onlyKeys(v->asObject(), keys)) return fail(invalid());
  // onlyKeys turns away extra keys and this loop missing ones, so the decoders dereference find()
  // without testing it.
  for (std::string_view k : keys)
    if (!v->asObject().contains(k)) return fail(invalid());
  return std::move(v->asObject());
}

}  // namespace

std::string encodeInstallerJob(const InstallerJob& job) {
  json::Array digest;
  for (uint8_t b : job.SHA256) digest.push_back(json::Value(static_cast<unsigned>(b)));
  json::Object o{{"Target", job.Target},
                 {"Version", job.Version},
                 {"SHA256", json::Value(std::move(digest))},
                 {"Parent", json::Value(static_cast<long long>(job.Parent))}};
  return json::write(json::Value(std::move(o)), {.trailingNewline = true});
}

Result<InstallerJob> decodeInstallerJob(std::string_view bytes) {
  json::Object o = MX_TRY(messageObject(bytes, {"Target", "Version", "SHA256", "Parent"}));
  InstallerJob job;
  const json::Value& target = *o.find("Target");
  const json::Value& version = *o.find("Version");
  const json::Value& digest = *o.find("SHA256");
  if (!target.isString() || !version.isString() || !digest.isArray() || digest.asArray().size() != 32)
    return fail(invalid());
  job.Target = target.asString();
  job.Version = version.asString();
  for (size_t i = 0; i < 32; ++i) {
    // Each element must be an integer from 0 to 255; without the range check 256 would wrap to 0
    // in the cast and yield a different digest.
    auto b = digest.asArray()[i].toInt64();
    if (!b || *b < 0 || *b > 255) return fail(invalid());
    job.SHA256[i] = static_cast<uint8_t>(*b);
  }
  auto parent = o.find("Parent")->toInt64();
  if (!parent) return fail(invalid());
  job.Parent = *parent;
  return job;
}

std::string encodeInstallerReply(const InstallerReply& reply) {
  return json::write(json::Value(json::Object{{"Error", reply.Error}}), {.trailingNewline = true});
}

// Returns the length up to the end of the first value, leading space included, or 0 while more
// input is needed. For " {} x" it returns 3.
size_t completeJSONValue(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && jsonSpace(bytes[i])) ++i;
  if (i == bytes.size()) return 0;
  const char first = bytes[i];
  if (first == '{' || first == '[' || first == '"') {
    size_t depth = 0;
    bool inString = false;
    for (; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (inString) {
        if (c == '\\') {
          // Skipping it keeps an escaped quote from ending the string. A backslash as the last
          // byte moves the index past the end, and the result is 0.
          ++i;  // the escaped character, whatever it is
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Both bracket kinds share one depth, so "[}" counts as complete at 2 and is left for the
        // parser to refuse.
        if (depth == 0 || --depth == 0) return i + 1;
      }
    }
    return 0;
  }
  if (first == '}' || first == ']' || first == ',' || first == ':') return i + 1;  // complete, and wrong
  // A number or literal ends at the first byte that cannot continue it.
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // "12," gives 2, but "12" alone gives 0, since the next bytes could still be digits.
    if (jsonSpace(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"') return i;
  }
  return 0;
}

Result<InstallerReply> decodeInstallerReply(std::string_view bytes) {
  json::Object o = MX_TRY(messageObject(bytes, {"Error"}));
  const json::Value& error = *o.find("Error");
  if (!error.isString()) return fail(invalid());
  return InstallerReply{error.asString()};
}

}  // namespace molvex::selfupdate
