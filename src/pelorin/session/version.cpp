#include "pelorin/session/version.h"

#include <re2/re2.h>

#include <cstdio>

#include "pelorin/wire/message.h"
#include "pelorin/wire/messages.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBadAgentVersion =
    "Не удалось определить версию Molvex Pelorin. Установите сборку с указанным номером версии";
constexpr const char* kExpired = "Сеанс Molvex истёк. Войдите в Molvex и подключитесь снова";
constexpr const char* kForbidden = "Сервер Molvex запретил проверку версии. Обратитесь к администратору";
constexpr const char* kNotFound =
    "Проверка версии сервера Molvex недоступна (HTTP 404). Проверьте адрес сервера. Нужна версия от %s для "
    "Molvex 9 или от %s для Molvex 10";
constexpr const char* kPolicy =
    "Сервер Molvex не смог прочитать настройку минимальной версии Pelorin. Попросите администратора проверить "
    "файл config/pelorin-minimum.txt";
constexpr const char* kTimeout = "Сервер Molvex не ответил вовремя. Проверьте подключение и повторите попытку";
constexpr const char* kFailed = "Не удалось проверить версию сервера Molvex. ";
constexpr const char* kUnconfirmed =
    "Сервер Molvex не подтвердил свою версию. Попросите администратора проверить сервер. Нужна версия от %s для "
    "Molvex 9 или от %s для Molvex 10";
constexpr const char* kOutdated =
    "Сервер Molvex %s устарел для Pelorin %s. Попросите администратора обновить сервер до %s или новее";
constexpr const char* kIncomplete = "Сервер Molvex вернул неполные требования к Pelorin. Обратитесь к администратору";
constexpr const char* kAgentTooOld =
    "Установлена Pelorin %s. Сервер Molvex %s требует Pelorin %s или новее. Откройте «О программе» и проверьте "
    "обновления";
constexpr const char* kRejected =
    "Сервер Molvex %s отклонил подключение Pelorin %s. Проверьте обновления в разделе «О программе» или "
    "обратитесь к администратору";
constexpr const char* kFormat = "Сервер Molvex не подтвердил формат ответа system/sync. Обратитесь к администратору";
constexpr const char* kDemandGone = "Сервер Molvex перестал подтверждать совместимость. Подключитесь заново";

// Every argument is a short version text (checked by the pattern) or a fixed constant.
std::string format(const char* f, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  int n = std::snprintf(nullptr, 0, f, a.c_str(), b.c_str(), c.c_str());
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f, a.c_str(), b.c_str(), c.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

}  // namespace

bool versionPattern(std::string_view v) {
  static const RE2 re(R"(^[0-9]{1,2}\.[0-9]{1,4}\.[0-9]{1,6}$)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

int64_t sessionVersion(std::string_view v) {
  int64_t value = 0;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t n = 0;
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
  if (!versionPattern(agentVersion)) return fail(invalid(kBadAgentVersion));
  Context limited = ctx.withTimeout(20s);
  json::Object demand;
  demand.set("version", agentVersion);
  json::Object body;
  body.set("pelorin", json::Value(std::move(demand)));
  json::Value input(std::move(body));
  json::Value reply;
  HTTPError he;
  auto sent = session.Molvex(limited, "system/sync", &input, &reply, &he);
  bool deadline = limited.err() && limited.err()->is(ErrDeadlineExceeded);
  limited.cancel();
  if (!sent) {
    const Error& cause = sent.error();
    if (auto status = httpStatus(cause)) {
      if (*status == 401) return fail(cause.withText(kExpired));
      if (*status == 403) return fail(cause.withText(kForbidden));
      if (*status == 404) return fail(cause.withText(format(kNotFound, kMinimumServer9, kMinimumServer10)));
      if (*status == 503) {
        const json::Value* reason = he.Body.find("reason");
        if (reason != nullptr && reason->isString() && reason->asString() == "PELORIN_POLICY_INVALID")
          return fail(cause.withText(kPolicy));
      }
    }
    if (cause.is(ErrDeadlineExceeded) || (deadline && !ctx.done())) return fail(cause.withText(kTimeout));
    return fail(cause.withText(std::string(kFailed) + cause.text()));
  }

  // A reply whose members have the wrong types does not decode.
  const Error badReply(msg::kBadJSONReply, ErrorKind::Invalid);
  auto undecodable = [&] { return fail(badReply.withText(std::string(kFailed) + msg::kBadJSONReply)); };
  if (!reply.isNull() && !reply.isObject()) return undecodable();
  const json::Object empty;
  const json::Object& r = reply.isObject() ? reply.asObject() : empty;
  for (auto [key, type] : {std::pair{"ok", json::Type::Bool}, std::pair{"version", json::Type::String}}) {
    const json::Value* v = r.find(key);
    if (v != nullptr && !v->isNull() && v->type() != type) return undecodable();
  }
  if (const json::Value* d = r.find("deltaV"); d != nullptr && !d->isNull() && !(d->isNumber() && d->toInt64()))
    return undecodable();
  const json::Value* ok = r.find("ok");
  const json::Value* ver = r.find("version");
  std::string server = ver != nullptr && ver->isString() ? ver->asString() : std::string();
  if (ok == nullptr || !ok->isBool() || !ok->asBool() || !versionPattern(server))
    return fail(invalid(format(kUnconfirmed, kMinimumServer9, kMinimumServer10)));

  const std::string minimum = sessionVersion(server) < sessionVersion("10.0.0") ? kMinimumServer9 : kMinimumServer10;
  if (sessionVersion(server) < sessionVersion(minimum))
    return fail(invalid(format(kOutdated, server, agentVersion, minimum)));

  std::string minimumSync;
  if (const json::Value* p = r.find("pelorin")) {
    if (!p->isObject()) return fail(invalid(kIncomplete));
    const json::Value* compatible = p->asObject().find("compatible");
    const json::Value* minVersion = p->asObject().find("minimumVersion");
    // A present key of the wrong type fails the decode as a whole.
    if (compatible == nullptr || !compatible->isBool()) return fail(invalid(kIncomplete));
    if (minVersion != nullptr && !minVersion->isString() && !minVersion->isNull()) return fail(invalid(kIncomplete));
    minimumSync = minVersion != nullptr && minVersion->isString() ? minVersion->asString() : std::string();
    if (!versionPattern(minimumSync)) return fail(invalid(kIncomplete));
    if (sessionVersion(agentVersion) < sessionVersion(minimumSync))
      return fail(invalid(format(kAgentTooOld, agentVersion, server, minimumSync)));
    if (!compatible->asBool()) return fail(invalid(format(kRejected, server, agentVersion)));
  } else {
    const json::Value* delta = r.find("deltaV");
    int64_t d = 0;
    if (delta != nullptr && !delta->isNull()) {
      d = *delta->toInt64();
    }
    if (d < kMinimumDeltaV) return fail(invalid(kFormat));
  }
  session.serverVersion = server;
  session.minimumSyncVersion = minimumSync;
  return {};
}

Result<void> recheckCompatibility(const Context& ctx, const Session& session, const std::string& agentVersion) {
  if (session.minimumSyncVersion.empty()) return {};
  Session fresh;
  fresh.API = session.API;
  fresh.Client = session.Client;
  fresh.molvexHeaders = session.molvexHeaders;
  MX_CHECK(checkCompatibility(ctx, fresh, agentVersion));
  if (fresh.minimumSyncVersion.empty()) return fail(invalid(kDemandGone));
  return {};
}

}  // namespace molvex::pelorin
