/*
 * Turns the text of a page's call into a CallRequest and a method's outcome into the reply text,
 * and decides which links may leave the app. A call is parsed first, then dispatched, and its
 * answer or error is wrapped by one of the reply functions. Nothing is kept between calls.
 */
#include "platform/shell/envelope.h"

#include "base/text.h"
#include "platform/shell/messages.h"

namespace molvex::shell {

Result<CallRequest> parseCallRequest(std::string_view body) {
  if (body.size() > kMaxCallBytes) return fail(kMsgCallTooLarge, ErrorKind::Invalid);
  // The size test above comes first so that an oversized body gets its own message and is not
  // parsed at all.
  auto v = json::parse(body, {.maxBytes = kMaxCallBytes, .maxDepth = 64});
  if (!v || !v->isObject()) return fail(kMsgBadCall, ErrorKind::Invalid);
  const auto& obj = v->asObject();
  if (!json::onlyKeys(obj, {"name", "args"})) return fail(kMsgBadCall, ErrorKind::Invalid);
  const json::Value* name = obj.find("name");
  const json::Value* args = obj.find("args");
  if (!name || !name->isString() || name->asString().empty() || name->asString().size() > 256)
    return fail(kMsgBadCall, ErrorKind::Invalid);
  if (args && !args->isArray() && !args->isNull()) return fail(kMsgBadCall, ErrorKind::Invalid);
  CallRequest req;
  req.name = name->asString();
  // Taken from v, not through the const obj, so that the arguments are moved instead of copied.
  // Absent or null args leave the array empty.
  if (args && args->isArray()) req.args = std::move(v->asObject().find("args")->asArray());
  return req;
}

namespace {

constexpr std::string_view kOkStart = "{\"ok\":";

}  // namespace

std::string replyOk(const json::Value& value) {
  std::string out(kOkStart);
  json::writeTo(out, value);
  out.push_back('}');
  return out;
}

Result<std::string> replyFrom(const BindingTable& table, const std::string& name, const json::Array& args,
                              const CallContext& call) {
  // The method writes its value right behind the opening text; on failure the half-built string is
  // dropped with this frame.
  std::string out(kOkStart);
  MX_CHECK(table.dispatchTo(name, args, call, out));
  out.push_back('}');
  return out;
}

std::string replyError(const Error& error) { return json::compact(json::Object{{"error", error.text()}}); }

Result<void> checkExternalURL(std::string_view url) {
  if (url.empty() || url.size() > kMaxURLBytes || !isValidUTF8(url)) return fail(kMsgBadURL, ErrorKind::Invalid);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail(kMsgBadURL, ErrorKind::Invalid);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return fail(kMsgBadURL, ErrorKind::Invalid);
  const std::string scheme = asciiLower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    // A host must follow; "http:foo" or "https:///x" are not links.
    if (!rest.starts_with("//") || rest.size() < 3 || rest[2] == '/') return fail(kMsgBadURL, ErrorKind::Invalid);
    return {};
  }
  if (scheme == "mailto" && !rest.empty()) return {};
  // A phone number: digits with an optional "+" and the usual separators.
  if (scheme == "tel" && !rest.empty() && rest.size() <= 32 &&
      rest.find_first_not_of("+0123456789-().") == std::string_view::npos &&
      rest.find_first_of("0123456789") != std::string_view::npos)
    return {};
  return fail(kMsgBadURL, ErrorKind::Invalid);
}

}  // namespace molvex::shell
