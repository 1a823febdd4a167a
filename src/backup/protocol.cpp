/*
 * Speaks the backup protocol to the server: each call is a JSON POST to one endpoint that names
 * its action and the current session. The field tables describe how structs and JSON map onto each
 * other. SyncClient::encoded() completes the request, send() carries it and sorts the failures,
 * and the functions in detail decode the reply and judge its form. Calls that belong to a session
 * rely on session_ being set before them. An HTTP status stays readable in its error, which
 * finish() uses to decide on a second attempt.
 */
#include "backup/protocol.h"

#include <atomic>
#include <thread>

#include "backup/detail/codecs.h"
#include "backup/detail/item_codecs.h"
#include "backup/detail/replies.h"
#include "backup/messages.h"
#include "base/json_fields.h"
#include "base/server_domain.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/http/status.h"

namespace molvex::backup {
namespace {

constexpr auto kJSONLimit = std::chrono::seconds(120);
constexpr auto kListWait = std::chrono::minutes(30);
std::atomic<int64_t> gWaitTickMs{2000};

Error formatError() { return Error("некорректный JSON: неверный тип поля", ErrorKind::Invalid); }

json::Policy replyPolicy() {
  return json::Policy{
      .match = json::KeyMatch::ExactThenFold,
      .notObject = [] { return formatError(); },
      .mismatch = [](std::string_view, json::Expect) { return formatError(); },
  };
}

template <class T>
void receiptRows(json::Fields<T>& f) {
  // The casts turn pointers to Receipt's members into pointers to members of T, which is Receipt
  // or derives from it, so one set of rows serves all these replies.
  f.field("ok", static_cast<std::optional<bool> T::*>(&Receipt::ok))
      .field("syncV", static_cast<int64_t T::*>(&Receipt::syncV))
      .field("sid", static_cast<std::string T::*>(&Receipt::sid));
}

const json::Fields<FileItem>& itemFields() {
  // Built once on first use, like the other tables. C++ guards the setup of a local static against
  // concurrent first calls, which matters as keepAlive() encodes and decodes on its own thread.
  static const json::Fields<FileItem> f = [] {
    json::Fields<FileItem> t(replyPolicy());
    t.field("path", &FileItem::path).field("size", &FileItem::size).field("mtime", &FileItem::mtime);
    return t;
  }();
  return f;
}

const json::Fields<ManifestFile>& manifestFields() {
  static const json::Fields<ManifestFile> f = [] {
    json::Fields<ManifestFile> t(replyPolicy());
    t.field("path", &ManifestFile::path)
        .field("size", &ManifestFile::size)
        .field("mtime", &ManifestFile::mtime)
        .field("sha256", &ManifestFile::sha256);
    return t;
  }();
  return f;
}

const json::Fields<SyncRequest>& requestFields() {
  static const json::Fields<SyncRequest> f = [] {
    // With this option an empty field is left out of the request, so each call sends just the
    // fields it filled in. action has no such option and is written every time.
    const json::FieldOptions omit{.omit = json::Omit::Empty};
    json::Fields<SyncRequest> t(replyPolicy());
    t.field("action", &SyncRequest::action)
        .field("sid", &SyncRequest::sid, omit)
        .field("syncV", &SyncRequest::syncV, omit)
        .field("forceFreshDump", &SyncRequest::forceFreshDump, omit)
        .field("batches", &SyncRequest::batches, omit)
        .field("files", &SyncRequest::files, omit)
        .field("digest", &SyncRequest::digest, omit)
        .field("pack", &SyncRequest::pack, omit)
        .field("items", &SyncRequest::items, itemFields(), omit)
        .field("manifestHash", &SyncRequest::manifestHash, omit)
        .field("clientResult", &SyncRequest::clientResult, omit);
    return t;
  }();
  return f;
}

const json::Fields<DatabaseBackup>& dumpFields() { return detail::databaseBackupFields(); }

const json::Fields<Receipt>& receiptFields() {
  static const json::Fields<Receipt> f = [] {
    json::Fields<Receipt> t(replyPolicy());
    receiptRows(t);
    return t;
  }();
  return f;
}

const json::Fields<ListReceipt>& listFields() {
  static const json::Fields<ListReceipt> f = [] {
    json::Fields<ListReceipt> t(replyPolicy());
    receiptRows(t);
    t.field("fileHashes", &ListReceipt::fileHashes)
        .custom("forceFreshDump",
                [](const json::Value& v, ListReceipt& r, const auto&) -> Result<void> {
                  // Kept as JSON text whatever its type, so an unexpected type here does not fail
                  // the whole reply.
                  r.forceFreshDump = json::compact(v);
                  return {};
                },
                {});
    return t;
  }();
  return f;
}

const json::Fields<ListState>& stateFields() {
  static const json::Fields<ListState> f = [] {
    // No receipt rows here: a checkList reply is judged by finish alone, without its session or
    // version.
    json::Fields<ListState> t(replyPolicy());
    t.field("finish", &ListState::finish).field("databaseBackup", &ListState::databaseBackup, dumpFields());
    return t;
  }();
  return f;
}

const json::Fields<HashesReply>& hashesFields() {
  static const json::Fields<HashesReply> f = [] {
    json::Fields<HashesReply> t(replyPolicy());
    receiptRows(t);
    t.field("files", &HashesReply::files, manifestFields());
    return t;
  }();
  return f;
}

const json::Fields<PlanReply>& planFields() {
  static const json::Fields<PlanReply> f = [] {
    json::Fields<PlanReply> t(replyPolicy());
    receiptRows(t);
    t.field("digest", &PlanReply::digest).field("batches", &PlanReply::batches).field("files", &PlanReply::files);
    return t;
  }();
  return f;
}

const json::Fields<PackReceipt>& packFields() {
  static const json::Fields<PackReceipt> f = [] {
    json::Fields<PackReceipt> t(replyPolicy());
    receiptRows(t);
    t.field("pack", &PackReceipt::pack)
        .field("manifestHash", &PackReceipt::manifestHash)
        .field("files", &PackReceipt::files, manifestFields());
    return t;
  }();
  return f;
}

const json::Fields<FinishReceipt>& finishFields() {
  static const json::Fields<FinishReceipt> f = [] {
    json::Fields<FinishReceipt> t(replyPolicy());
    receiptRows(t);
    t.field("status", &FinishReceipt::status)
        .field("verifiedBatches", &FinishReceipt::verifiedBatches)
        .field("verifiedFiles", &FinishReceipt::verifiedFiles)
        .field("databaseBackup", &FinishReceipt::databaseBackup, dumpFields());
    return t;
  }();
  return f;
}

std::string named(const char* pattern, std::string_view action) { return msg::fill(pattern, {action}); }

template <class T>
Result<T> decodeReply(const json::Fields<T>& fields, std::string_view action, const json::Value& v) {
  auto r = fields.decode(v);
  if (!r || !v.isObject()) return fail(named(msg::kReplyFormat, action), ErrorKind::Invalid);
  return std::move(*r);
}

// Any byte a header cannot carry: C0 controls and DEL.
bool hasHeaderControl(std::string_view s) {
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, do not turn negative and count as
  // control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The calls that only read: a second arrival would change nothing any
// server could see, so they may ride a kept-alive connection. Every other
// call opens, advances or closes the session or confirms a pack, and gets a
// connection of its own, so a dead kept-alive one can never fail it.
bool readsOnly(std::string_view action) {
  // An action not listed here counts as changing state, so a new one is sent once on its own
  // connection until it is added.
  for (std::string_view a : {"check", "checkList", "getListFile", "getFileHashes", "getFiles"})
    if (action == a) return true;
  return false;
}

bool sessionName(std::string_view sid) {
  if (sid.size() != 16) return false;
  for (char c : sid)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The member's value by exact name, else ignoring letter case.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.isObject()) return nullptr;
  if (const json::Value* exact = v.find(key)) return exact;
  for (const auto& [k, m] : v.asObject())
    if (equalFoldASCII(k, key)) return &m;
  return nullptr;
}

}  // namespace

namespace detail {

Result<json::Value> replyJSON(std::string_view action, std::string_view body, bool limitReached) {
  if (limitReached) return fail(named(msg::kReadReply, action), ErrorKind::IO);
  auto v = json::parse(body, {.maxBytes = kMaxReplyBytes + 1, .maxDepth = 64});
  if (!v) return fail(named(msg::kRejected, action), ErrorKind::Invalid);
  // Refuses {"ok":false} and {"ok":1}, but lets a missing or null ok pass, so replies without that
  // field can be read. Callers that need a confirmed ok test it again, as checkReply() and
  // Receipt::matches() do.
  if (const json::Value* ok = member(*v, "ok"); ok && !ok->isNull() && (!ok->isBool() || !ok->asBool()))
    return fail(named(msg::kRejected, action), ErrorKind::Invalid);
  return std::move(*v);
}

Result<Receipt> checkReply(const json::Value& v) {
  Receipt r = MX_TRY(decodeReply(receiptFields(), "check", v));
  if (!r.ok.value_or(false) || r.syncV != 2) return fail(msg::kNoCheckV2, ErrorKind::Invalid);
  return r;
}

Result<ListReceipt> listReply(const json::Value& v) {
  ListReceipt r = MX_TRY(decodeReply(listFields(), "getList", v));
  if (r.syncV != 2 || !sessionName(r.sid)) return fail(msg::kNoListV2, ErrorKind::Invalid);
  return r;
}

Result<ListState> listStateReply(const json::Value& v) {
  ListState s = MX_TRY(decodeReply(stateFields(), "checkList", v));
  // waitList() dereferences finish without a test of its own and relies on this refusal.
  if (!s.finish) return fail(msg::kNoListState, ErrorKind::Invalid);
  return s;
}

Result<PlanReply> planReply(const json::Value& v) { return decodeReply(planFields(), "plan", v); }

Result<HashesReply> hashesReply(const json::Value& v) { return decodeReply(hashesFields(), "getFileHashes", v); }

// Checks the form only. preparePack() and ack() return the receipt as decoded, so comparing its
// session, pack number and hash is up to their caller.
Result<PackReceipt> packReply(std::string_view action, const json::Value& v) {
  return decodeReply(packFields(), action, v);
}

Result<FinishReceipt> finishReply(const json::Value& v) { return decodeReply(finishFields(), "finish", v); }

}  // namespace detail

// Upper-case hex digits are refused, so one digest has one spelling.
bool sha256Name(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A missing ok counts as a refusal, although replyJSON() lets it through.
bool Receipt::matches(std::string_view session) const { return ok.value_or(false) && syncV == 2 && sid == session; }

Result<std::string> parseServer(std::string_view server) {
  std::string_view s = trimSpace(server);
  if (s.empty()) return fail(msg::kNoServer, ErrorKind::Invalid);
  auto authority = httpsServerAuthority(s);
  if (!authority || authority->host.empty()) return fail(msg::kServerNotHTTPS, ErrorKind::Invalid);
  // Rebuilt from the parsed authority and not taken from the input, so nothing but scheme and
  // origin precedes the endpoint path that create() appends.
  return "https://" + authority->originKey();
}

std::string encodeRequest(const SyncRequest& r) { return json::write(requestFields().encode(r), {.escapeHTML = true}); }

json::Value toJSON(const FileItem& f) { return itemFields().encode(f); }
json::Value toJSON(const ManifestFile& f) { return manifestFields().encode(f); }

Result<FileItem> fileItemFromJSON(const json::Value& v) {
  auto r = itemFields().decode(v);
  if (!r || !v.isObject() || v.asObject().size() != 3) return fail(formatError());
  return std::move(*r);
}

std::string protocolJSON(const json::Value& v) { return json::write(v, {.escapeSlash = true}); }
// Hashes the exact bytes protocolJSON() writes, so a change to its escaping or layout can change
// the digest of the same value.
std::string protocolDigest(const json::Value& v) { return sha256Hex(protocolJSON(v)); }

std::optional<int> httpStatusOf(const Error& err) { return http::statusOf(err); }

Result<std::shared_ptr<http::Client>> newHTTPClient() { return http::newDefaultClient(); }

Result<std::unique_ptr<SyncClient>> SyncClient::create(std::shared_ptr<const http::Client> http,
                                                       std::string_view server, std::string_view accessCode) {
  // The code is sent as a header value, where a line break or other control byte cannot stand.
  // Spaces are trimmed for the emptiness test alone; the code itself is kept as given.
  if (trimSpace(accessCode).empty() || hasHeaderControl(accessCode))
    return fail(msg::kNoAccessCode, ErrorKind::Invalid);
  std::string origin = MX_TRY(parseServer(server));
  return std::unique_ptr<SyncClient>(new SyncClient(std::move(http), origin + kEndpointPath, std::string(accessCode)));
}

// Sets no time limit of its own: unlike json(), which allows 120 seconds, this runs until the
// context's deadline or, without one, up to 24 hours.
Result<http::Response> SyncClient::post(const Context& ctx, std::string_view action, SyncRequest body,
                                        size_t bodyLimit) const {
  return send(ctx, action, encoded(action, std::move(body)), bodyLimit, nullptr, 0);
}

Result<http::Response> SyncClient::post(const Context& ctx, std::string_view action, SyncRequest body,
                                        http::BodySink& sink, uint64_t sinkLimit) const {
  return send(ctx, action, encoded(action, std::move(body)), kMaxReplyBytes, &sink, sinkLimit);
}

std::string SyncClient::encoded(std::string_view action, SyncRequest body) const {
  // Set here for every request built from a SyncRequest, so callers fill in just their own fields;
  // whatever they put into action or sid is overwritten.
  body.action = std::string(action);
  body.sid = session_;
  return encodeRequest(body);
}

// Carries one request and turns the outcome into the response of a 200 or an error. When the
// exchange fails, the context's own error comes first, so a cancelled or expired run is not
// reported as a lost connection; then timeouts are told apart from failed connections.
Result<http::Response> SyncClient::send(const Context& ctx, std::string_view action, std::string body, size_t bodyLimit,
                                        http::BodySink* sink, uint64_t sinkLimit) const {
  http::Request r;
  r.method = "POST";
  r.url = endpoint_;
  r.headers = {{"Content-Type", "application/json"}, {"Access-Code", accessCode_}};
  r.body = std::move(body);
  // A read may ride a kept-alive connection and, where the server closed
  // that before any byte of the answer, go once more on a fresh one: a read
  // taken twice changes nothing. A call that changes the session's state
  // has a connection of its own and is never sent twice.
  const bool reads = readsOnly(action);
  r.repeatable = reads;
  r.sendOnce = !reads;
  r.bodyLimit = bodyLimit;
  r.sink = sink;
  r.sinkLimit = sinkLimit;
  // A reply whose body breaks off came from a server that was reached.
  r.keepHeadOnBodyError = true;
  // The context's deadline is the limit; without one the call may run long.
  // Rounded up, so the request never ends before the context does and an
  // expired limit reads as the context's own error.
  auto left = std::chrono::hours(24);
  if (auto d = ctx.deadline()) {
    auto rest = std::chrono::ceil<std::chrono::milliseconds>(*d - ctx.clock().steadyNow());
    // A deadline 1.2 ms ahead gives 2 ms. One already past gives zero or less, which is raised to
    // 1 ms.
    r.timeout = std::max(rest, std::chrono::milliseconds(1));
  } else {
    r.timeout = left;
  }
  http::FailureInfo info;
  auto resp = http_->send(ctx, r, &info);
  if (!resp) {
    if (auto e = ctx.err()) return fail(*e);
    if (resp.error().is(http::ErrSendOnceUnguarded)) return fail(resp.error().wrap(action));
    if (info.kind == http::FailureKind::TimedOut || resp.error().is(ErrDeadlineExceeded))
      return fail(resp.error().withText(named(msg::kTimedOut, action)));
    return fail(resp.error().withText(named(msg::kNoConnection, action)));
  }
  if (resp->bodyError) {
    if (auto e = ctx.err()) return fail(*e);
    // Only a 200 fails for its broken body. With another status, say 503, the status matters more
    // and is reported below, where finish() can act on it.
    if (resp->status == 200) return fail(resp->bodyError->withText(named(msg::kReadReply, action)));
  }
  if (resp->status != 200)
    return fail(http::statusError(resp->status, msg::fill(msg::kHTTPStatus, {action, std::to_string(resp->status)})));
  return resp;
}

Result<http::Response> SyncClient::call(const Context& parent, std::string_view action, std::string body) const {
  Context ctx = parent.withTimeout(kJSONLimit);
  // Cancels the derived context on every way out of the call, errors included.
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{ctx};
  return send(ctx, action, std::move(body), kMaxReplyBytes, nullptr, 0);
}

Result<json::Value> SyncClient::json(const Context& parent, std::string_view action, SyncRequest body) const {
  http::Response resp = MX_TRY(call(parent, action, encoded(action, std::move(body))));
  return detail::replyJSON(action, resp.body, resp.limitReached);
}

Result<Receipt> SyncClient::check(const Context& ctx) const {
  json::Value v = MX_TRY(json(ctx, "check", {}));
  return detail::checkReply(v);
}

Result<ListReceipt> SyncClient::getList(const Context& ctx, bool forceFreshDump) const {
  json::Value v = MX_TRY(json(ctx, "getList", SyncRequest{.syncV = 2, .forceFreshDump = forceFreshDump}));
  return detail::listReply(v);
}

// Asks at once and then after each pause until the server reports the list finished. Every
// question has its own 120-second limit inside the 30 minutes for the whole wait, and the first
// that fails ends the wait. The result is empty when the finished reply carries no database
// backup.
Result<std::optional<DatabaseBackup>> SyncClient::waitList(const Context& parent) const {
  Context ctx = parent.withTimeout(kListWait);
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{ctx};
  const auto tick = std::chrono::milliseconds(gWaitTickMs.load());
  for (;;) {
    json::Value v = MX_TRY(json(ctx, "checkList", {}));
    ListState s = MX_TRY(detail::listStateReply(v));
    if (*s.finish) return s.databaseBackup;
    // sleepFor() returning false means the context has ended, so err() holds an error to
    // dereference.
    if (!ctx.sleepFor(tick)) return fail(*ctx.err());
  }
}

// Polls from a thread of its own until the returned function is called. The first request goes out
// after one interval, and failed ones are ignored. The thread uses this client, which has to
// outlive it. The returned function must be called before its last copy goes away, as destroying a
// joinable std::thread ends the program; a second call finds nothing left to join.
std::function<void()> SyncClient::keepAlive(const Context& parent, std::chrono::milliseconds interval) const {
  Context ctx = parent.withCancel();
  auto task = std::make_shared<std::thread>([this, ctx, interval] {
    while (ctx.sleepFor(interval)) (void)json(ctx, "checkList", {});
  });
  return [ctx, task] {
    ctx.cancel();
    if (task->joinable()) task->join();
  };
}

Result<void> SyncClient::plan(const Context& ctx, int64_t packs, int64_t files, const std::string& digest) const {
  json::Value v = MX_TRY(json(ctx, "plan", SyncRequest{.batches = packs, .files = files, .digest = digest}));
  auto r = detail::planReply(v);
  // The server has to repeat the digest and both counts. With 3 packs planned, a reply naming 2 is
  // refused like one that cannot be decoded.
  if (!r || !r->matches(session_) || r->digest != digest || r->batches != packs || r->files != files)
    return fail(msg::kPlanRefused, ErrorKind::Invalid);
  return {};
}

Result<std::vector<ManifestFile>> SyncClient::getFileHashes(const Context& ctx,
                                                            const std::vector<FileItem>& items) const {
  json::Value v = MX_TRY(json(ctx, "getFileHashes", SyncRequest{.items = items}));
  return checkedHashes(v, items);
}

Result<std::vector<ManifestFile>> SyncClient::checkedHashes(const json::Value& v,
                                                            const std::vector<FileItem>& items) const {
  HashesReply r = MX_TRY(detail::hashesReply(v));
  // The count comes first because the loop indexes the reply by the position in the request.
  if (!r.matches(session_) || r.files.size() != items.size()) return fail(msg::kHashesRefused, ErrorKind::Invalid);
  for (size_t i = 0; i < items.size(); ++i) {
    const ManifestFile& f = r.files[i];
    // The reply must keep the order of the request; the same files in another order fail here.
    if (f.path != items[i].path || f.size != items[i].size || f.mtime != items[i].mtime || !sha256Name(f.sha256))
      return fail(msg::kHashesMismatch, ErrorKind::Invalid);
  }
  // A member of a local is not moved on return by itself, so without std::move the list would be
  // copied.
  return std::move(r.files);
}

Result<void> SyncClient::getFileHashes(const Context& ctx, const std::vector<FileItem>& items,
                                       std::vector<FileDigest>& digests) const {
  // The body written and the reply read straight, without JSON values; a
  // reply in any other form than the plain one is read the general way.
  std::string body;
  detail::appendItemsRequest(body, "getFileHashes", session_, items);
  http::Response resp = MX_TRY(call(ctx, "getFileHashes", std::move(body)));
  // False is no final verdict: the same body is read again the general way, which either accepts
  // it or gives the precise error. No second request is sent.
  if (!resp.limitReached && detail::readHashesReply(resp.body, session_, items, digests)) return {};
  json::Value v = MX_TRY(detail::replyJSON("getFileHashes", resp.body, resp.limitReached));
  std::vector<ManifestFile> files = MX_TRY(checkedHashes(v, items));
  // Replaces whatever the direct reader left in digests. digestOf() gets hashes that
  // checkedHashes() has found to be 64 lower-case hex digits.
  digests.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) digests[i] = detail::digestOf(files[i].sha256);
  return {};
}

Result<PackReceipt> SyncClient::preparePack(const Context& ctx, int64_t pack,
                                            const std::vector<FileItem>& items) const {
  json::Value v = MX_TRY(json(ctx, "preparePack", SyncRequest{.pack = pack, .items = items}));
  return detail::packReply("preparePack", v);
}

Result<PackReceipt> SyncClient::ack(const Context& ctx, int64_t pack, const std::string& manifestHash) const {
  json::Value v = MX_TRY(json(ctx, "ack", SyncRequest{.pack = pack, .manifestHash = manifestHash}));
  return detail::packReply("ack", v);
}

// Asks a second time, once, when the server answered 500, 502, 503 or 504 and the context is still
// live. An error that carries no HTTP status is returned as it is, since it does not tell whether
// the server acted. The second outcome is final, whatever it is.
Result<FinishReceipt> SyncClient::finish(const Context& ctx, const std::string& clientResult) const {
  auto once = [&]() -> Result<FinishReceipt> {
    json::Value v = MX_TRY(json(ctx, "finish", SyncRequest{.clientResult = clientResult}));
    return detail::finishReply(v);
  };
  auto r = once();
  if (!r && !ctx.done()) {
    auto status = http::statusOf(r.error());
    if (status && (*status == 500 || *status == 502 || *status == 503 || *status == 504)) r = once();
  }
  return r;
}

#ifdef MOLVEX_TEST_BUILD
void SyncClient::setWaitTick(std::chrono::milliseconds tick) { gWaitTickMs = tick.count(); }
#endif

}  // namespace molvex::backup
