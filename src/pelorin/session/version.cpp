/*
 * Settles whether agent and server versions can work together. checkCompatibility sends one
 * "system/sync" request, turns a failed request into a message by HTTP status, then checks the
 * reply's member types, the server's version and, last, the demand the server makes on the agent.
 * Versions are tested with versionPattern before sessionVersion turns them into integers that
 * compare in version order. The outcome is stored in the session's serverVersion and
 * minimumSyncVersion; whether the latter is empty decides if recheckCompatibility later repeats
 * the handshake.
 */
#include "pelorin/session/version.h"

#include <re2/re2.h>

#include <cstdio>

#include "pelorin/wire/message.h"
#include "pelorin/wire/messages.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/transport.h"
#include "pelorin/session/messages.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;

// Every argument is a short version text (checked by the pattern) or a fixed constant.
std::string format(const char* f, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  // The first call only measures the text. The second needs room for the terminating NUL, hence n
  // + 1 bytes, and the last resize drops that NUL again. Conversions in f must all be %s and
  // number at most three; arguments a format does not use are ignored.
  int n = std::snprintf(nullptr, 0, f, a.c_str(), b.c_str(), c.c_str());
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f, a.c_str(), b.c_str(), c.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

}  // namespace

bool versionPattern(std::string_view v) {
  // Compiled once, on the first call, and shared by later ones.
  static const RE2 re(R"(^[0-9]{1,2}\.[0-9]{1,4}\.[0-9]{1,6}$)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

// Each part is shifted in by the width the pattern allows for it: at most 9999 for the minor part
// and 999999 for the patch, so no part carries into the next. "9.0.1033" goes 9, 90000,
// 90000001033; "10.0.0" gives 100000000000 and so compares higher. Leading zeros do not count:
// "0033" is 33.
int64_t sessionVersion(std::string_view v) {
  int64_t value = 0;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t n = 0;
    // Eighteen digits are below 10^18 and fit int64_t, so the loop that builds n cannot overflow.
    bool digits = !part.empty() && part.size() <= 18;
    for (char c : part) digits = digits && c >= '0' && c <= '9';
    if (digits)
      for (char c : part) n = n * 10 + (c - '0');
    // Wrapping arithmetic: only texts of the pattern are compared.
    auto u = static_cast<uint64_t>(value);
    if (index == 0)
      u = static_cast<uint64_t>(n);
    else if (index == 1)
      u = u * 10'000u + static_cast<uint64_t>(n);
    else
      u = u * 1'000'000u + static_cast<uint64_t>(n);
    value = static_cast<int64_t>(u);
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return value;
}

Result<void> checkCompatibility(const Context& ctx, Session& session, const std::string& agentVersion) {
  if (!versionPattern(agentVersion)) return fail(invalid(msg::kVersionBadAgentVersion));
  // The handshake gets its own limit of 20 seconds within the caller's context.
  Context limited = ctx.withTimeout(20s);
  json::Object demand;
  demand.set("version", agentVersion);
  json::Object body;
  body.set("pelorin", json::Value(std::move(demand)));
  json::Value input(std::move(body));
  json::Value reply;
  HTTPError he;
  auto sent = session.Molvex(limited, "system/sync", &input, &reply, &he, Session::Repeat::Yes);  // reads versions
  // Taken before cancel(), so it records the state in which the request ended.
  bool deadline = limited.err() && limited.err()->is(ErrDeadlineExceeded);
  limited.cancel();
  if (!sent) {
    const Error& cause = sent.error();
    // A status not listed here, or a 503 with another reason, falls through to the general texts
    // below.
    if (auto status = httpStatus(cause)) {
      if (*status == 401) return fail(cause.withText(msg::kVersionExpired));
      if (*status == 403) return fail(cause.withText(msg::kVersionForbidden));
      if (*status == 404) return fail(cause.withText(format(msg::kVersionNotFound, kMinimumServer9, kMinimumServer10)));
      if (*status == 503) {
        const json::Value* reason = he.Body.find("reason");
        if (reason != nullptr && reason->isString() && reason->asString() == "PELORIN_POLICY_INVALID")
          return fail(cause.withText(msg::kVersionPolicy));
      }
    }
    // The second condition means that the 20-second limit ran out while the caller's own context
    // was still live. If the caller's context has ended too, only the cause itself can make this a
    // timeout.
    if (cause.is(ErrDeadlineExceeded) || (deadline && !ctx.done())) return fail(cause.withText(msg::kVersionTimeout));
    return fail(cause.withText(std::string(msg::kVersionFailed) + cause.text()));
  }

  // A reply whose members have the wrong types does not decode.
  const Error badReply(msg::kBadJSONReply, ErrorKind::Invalid);
  auto undecodable = [&] { return fail(badReply.withText(std::string(msg::kVersionFailed) + msg::kBadJSONReply)); };
  // A null reply is treated as an empty object and so ends as "unconfirmed" below, not as
  // undecodable.
  if (!reply.isNull() && !reply.isObject()) return undecodable();
  const json::Object empty;
  const json::Object& r = reply.isObject() ? reply.asObject() : empty;
  // Absent and null members pass; one member of a wrong type rejects the whole reply, even if the
  // later code would not read it.
  for (auto [key, type] : {std::pair{"ok", json::Type::Bool}, std::pair{"version", json::Type::String}}) {
    const json::Value* v = r.find(key);
    if (v != nullptr && !v->isNull() && v->type() != type) return undecodable();
  }
  if (const json::Value* d = r.find("deltaV"); d != nullptr && !d->isNull() && !(d->isNumber() && d->toInt64()))
    return undecodable();
  const json::Value* ok = r.find("ok");
  const json::Value* ver = r.find("version");
  std::string server = ver != nullptr && ver->isString() ? ver->asString() : std::string();
  // Absent, null and false "ok" all count as unconfirmed, and so does a version outside the
  // pattern, which sessionVersion could not compare meaningfully.
  if (ok == nullptr || !ok->isBool() || !ok->asBool() || !versionPattern(server))
    return fail(invalid(format(msg::kVersionUnconfirmed, kMinimumServer9, kMinimumServer10)));

  // The minimum depends on the server's own line. "10.0.12" is not below 10.0.0, so it is held to
  // 10.0.0033 and fails, 12 being less than 33; "9.5.0" is held to 9.0.1033 and passes.
  const std::string minimum = sessionVersion(server) < sessionVersion("10.0.0") ? kMinimumServer9 : kMinimumServer10;
  if (sessionVersion(server) < sessionVersion(minimum))
    return fail(invalid(format(msg::kVersionOutdated, server, agentVersion, minimum)));

  std::string minimumSync;
  if (const json::Value* p = r.find("pelorin")) {
    if (!p->isObject()) return fail(invalid(msg::kVersionIncomplete));
    const json::Value* compatible = p->asObject().find("compatible");
    const json::Value* minVersion = p->asObject().find("minimumVersion");
    // A present key of the wrong type fails the decode as a whole.
    if (compatible == nullptr || !compatible->isBool()) return fail(invalid(msg::kVersionIncomplete));
    if (minVersion != nullptr && !minVersion->isString() && !minVersion->isNull())
      return fail(invalid(msg::kVersionIncomplete));
    minimumSync = minVersion != nullptr && minVersion->isString() ? minVersion->asString() : std::string();
    // An absent or null minimumVersion has become empty text and fails here. Past this branch
    // minimumSync is therefore never empty, which recheckCompatibility relies on.
    if (!versionPattern(minimumSync)) return fail(invalid(msg::kVersionIncomplete));
    // Tested before "compatible", so an agent that is too old is told which version it needs
    // instead of just being rejected.
    if (sessionVersion(agentVersion) < sessionVersion(minimumSync))
      return fail(invalid(format(msg::kVersionAgentTooOld, agentVersion, server, minimumSync)));
    if (!compatible->asBool()) return fail(invalid(format(msg::kVersionRejected, server, agentVersion)));
  } else {
    const json::Value* delta = r.find("deltaV");
    int64_t d = 0;
    if (delta != nullptr && !delta->isNull()) {
      // The type check above has already established that toInt64() yields a value. An absent or
      // null deltaV leaves d at 0, below the minimum of 3.
      d = *delta->toInt64();
    }
    if (d < kMinimumDeltaV) return fail(invalid(msg::kVersionFormat));
  }
  // Both fields are written only after every check has passed; a failed handshake leaves them as
  // they were.
  session.serverVersion = server;
  session.minimumSyncVersion = minimumSync;
  return {};
}

Result<void> recheckCompatibility(const Context& ctx, const Session& session, const std::string& agentVersion) {
  if (session.minimumSyncVersion.empty()) return {};
  // The handshake writes its results into the session it is given, so a separate one keeps the
  // caller's const session unchanged.
  Session fresh;
  fresh.API = session.API;
  fresh.Client = session.Client;
  fresh.molvexHeaders = session.molvexHeaders;
  MX_CHECK(checkCompatibility(ctx, fresh, agentVersion));
  // The handshake also succeeds for a server that states no demand. This session had one before,
  // so its disappearance is an error.
  if (fresh.minimumSyncVersion.empty()) return fail(invalid(msg::kVersionDemandGone));
  return {};
}

}  // namespace molvex::pelorin
