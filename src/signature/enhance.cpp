/*
 * Sends a detached signature to an enhancement service as JSON over HTTP and returns the enhanced
 * bytes. Both public functions end in enhanceWithClient, where the device token alone selects the
 * mode: it changes the code limit, the headers and the error texts. The input is normalised before
 * anything is sent, and the reply then passes checks of status, size, JSON shape, base64 form and
 * signer, in that order. The calls share one HTTP client, made under a lock, but each has its own
 * time-out.
 */
#include "signature/enhance.h"

#include <cstdint>
#include <mutex>

#include "base/device_token.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "signature/addresses.h"
#include "signature/cms.h"
#include "signature/detail/enhance.h"
#include "signature/signature.h"

namespace molvex::signature {

// Callers recognise this object by identity, so statusError returns it directly; a new Error with
// the same text would not match.
const Error ErrEnhancementRateLimited("служба усиления получила слишком много запросов. Повторите позже",
                                      ErrorKind::Busy);

namespace detail {

namespace {

constexpr const char* kNoTarget = "укажите адрес и код доступа к службе усиления";
constexpr const char* kPrepare = "не удалось подготовить запрос на усиление";
constexpr const char* kUnreachable = "не удалось связаться с КриптоСервером";
constexpr const char* kReadReply = "не удалось прочитать ответ КриптоСервера";
constexpr const char* kReplyFormat = "КриптоСервер вернул ответ в неподдерживаемом формате";
constexpr const char* kBadSignature = "КриптоСервер вернул некорректный файл подписи";
constexpr const char* kChanged = "КриптоСервер изменил исходную подпись";
constexpr const char* kNotBound = "подключите архив на этом компьютере к серверу Molvex";

// The defaults are values that enhanceWithClient refuses, so a field left unset by decoding cannot
// pass as a real reply.
struct Reply {
  int64_t version = 0;
  std::string newSign;
};

const json::Fields<Reply>& replyFields() {
  static const json::Fields<Reply> fields = [] {
    json::Policy p;
    p.strict = true;
    p.nullRecord = false;
    p.notObject = [] { return Error(kReplyFormat); };
    // The field name is ignored, so a mismatch does not tell which field was wrong.
    p.mismatch = [](std::string_view, json::Expect) { return Error(kReplyFormat); };
    json::Fields<Reply> f(std::move(p));
    f.field("version", &Reply::version).field("newSign", &Reply::newSign);
    return f;
  }();
  return fields;
}

// Codes 400 and 409 have a special meaning only for the archive server; otherwise they get the
// general text with the number. Any status but 200 arrives here, so a 204 also ends in the default
// branch as "HTTP 204".
Error statusError(int status, bool archive) {
  auto http = [status] { return Error("КриптоСервер не смог усилить подпись (HTTP " + std::to_string(status) + ")"); };
  switch (status) {
    case 400:
      return archive ? Error("сервер Molvex не принял запрос на усиление. Проверьте версию сервера") : http();
    case 401:
    case 403:
      return Error(archive ? "сервер Molvex отклонил код подключения архива"
                           : "КриптоСервер отклонил код доступа к усилению");
    case 404:
    case 405:
      return Error(archive ? "на сервере лаборатории требуется обновление Molvex для усиления подписи"
                           : "КриптоСервер по указанному адресу не поддерживает усиление отсоединённой подписи");
    case 409:
      return archive ? Error("сервер Molvex не подтвердил привязку архивного компьютера") : http();
    case 429:
      return ErrEnhancementRateLimited;
    default:
      return http();
  }
}

}  // namespace

Result<EnhancementClient> enhancementClient() {
  // Made on first use and kept; a failure is not kept, the next call tries
  // again.
  static std::mutex mu;
  static std::shared_ptr<const http::Client> shared;
  // Held while the client is made, so two first callers at once cannot build two clients.
  std::lock_guard lock(mu);
  if (!shared) {
    auto made = http::newDefaultClient();
    if (!made) return fail(made.error().withText(kUnreachable));
    shared = std::move(*made);
  }
  // The struct is returned by value: callers share the transport, but a changed time-out stays
  // with the caller that set it.
  return EnhancementClient{shared, kCryptoServerTimeout};
}

Result<std::string> enhanceWithClient(const Context& ctx, const EnhancementClient& client, std::string_view address,
                                      std::string_view accessCode, std::string_view signature,
                                      std::string_view deviceToken) {
  const bool archive = !deviceToken.empty();
  const std::string url = MX_TRY(NormalizeEnhanceURL(address));
  const std::string code =
      MX_TRY(normalizeAccessCode(accessCode, archive ? kArchiveServerCodeLimit : kCryptoServerCodeLimit));
  // Normalising can succeed with an empty result, so emptiness is tested on the normalised values.
  if (url.empty() || code.empty()) return fail(kNoTarget, ErrorKind::Invalid);
  const std::string der = MX_TRY(DetachedDER(signature));
  if (!client.transport) return fail(kPrepare);

  http::Request req;
  req.method = "POST";
  req.url = url;
  // Joined without JSON escaping, which works because base64 text holds no quotes or backslashes.
  req.body = "{\"version\":1,\"signature\":\"" + base64Encode(der) + "\"}";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Access-Code", code}};
  if (archive) {
    req.headers.push_back({"X-MV-Archive-Operation", "enhance"});
    req.headers.push_back({"X-MV-Archive-Device-Token", std::string(deviceToken)});
  }
  req.timeout = client.timeout;
  // One byte past the limit tells an oversized reply apart.
  req.bodyLimit = kMaxEnhanceReply + 1;

  auto resp = client.transport->send(ctx, req);
  if (!resp) {
    // An ended context is reported as such, not as an unreachable server.
    if (auto e = ctx.err()) return fail(*e);
    return fail(resp.error().withText(kUnreachable));
  }
  if (resp->status != 200) return fail(statusError(resp->status, archive));
  // A body of exactly kMaxEnhanceReply bytes passes; one byte more is refused before parsing.
  if (resp->limitReached || resp->body.size() > kMaxEnhanceReply) return fail(kReadReply, ErrorKind::IO);

  auto value = json::parse(resp->body, {.maxBytes = kMaxEnhanceReply + 1, .maxDepth = 8});
  if (!value) return fail(kReplyFormat, ErrorKind::Invalid);
  auto reply = replyFields().decode(*value);
  if (!reply || reply->version != 1 || reply->newSign.empty()) return fail(kReplyFormat, ErrorKind::Invalid);

  auto enhanced = base64Decode(reply->newSign);
  // The reply limit leaves 1,024 bytes beyond the base64 of the largest signature, so the decoded
  // size needs its own test. Encoding again refuses every spelling but the canonical one: "QR=="
  // carries the same byte as "QQ==", yet would not compare equal.
  if (!enhanced || enhanced->size() > maxSignatureSize || base64Encode(*enhanced) != reply->newSign)
    return fail(kBadSignature, ErrorKind::Invalid);
  // Compared with the DER that was sent, not the caller's raw input, which may be in another form.
  if (auto same = SameDetachedSigner(der, *enhanced); !same) return fail(same.error().wrap(kChanged));
  return std::move(*enhanced);
}

}  // namespace detail

Result<std::string> EnhanceRemote(const Context& ctx, std::string_view address, std::string_view accessCode,
                                  std::string_view signature) {
  auto client = MX_TRY(detail::enhancementClient());
  // The empty last argument selects CryptoServer mode.
  return detail::enhanceWithClient(ctx, client, address, accessCode, signature, {});
}

Result<std::string> EnhanceAtMolvex(const Context& ctx, std::string_view address, std::string_view accessCode,
                                    std::string_view deviceToken, std::string_view signature) {
  // Tested before delegating, because enhanceWithClient takes an empty token to mean the other
  // mode.
  if (!validDeviceToken(deviceToken)) return fail(detail::kNotBound, ErrorKind::Invalid);
  auto client = MX_TRY(detail::enhancementClient());
  client.timeout = detail::kArchiveServerTimeout;
  // The signature goes before the token here, the reverse of this function's own parameters. Both
  // are string views, so a swap would still compile.
  return detail::enhanceWithClient(ctx, client, address, accessCode, signature, deviceToken);
}

}  // namespace molvex::signature
