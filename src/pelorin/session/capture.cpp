/*
 * Keeps a bounded list of HTTP exchanges whose contents pass through a redactor built from the
 * session's credentials. A capture first appends an entry that awaits its reply, then gathers
 * status, headers and the start of the body, and at finish swaps in the completed entry by its
 * ticket. ExchangeScope selects the recorder for the current thread, and startExchangeCapture
 * picks it up there. The list is shared under a mutex, and exchanges also convert to and from
 * JSON.
 */
#include "pelorin/session/capture.h"

#include <charconv>

#include "base/context.h"
#include "base/text.h"
#include "pelorin/session/messages.h"
#include "pelorin/wire/mime_sniff.h"
#include "pelorin/session/session.h"
#include "base/url.h"

namespace molvex::pelorin {
namespace {

thread_local ExchangeRecorder* tlsRecorder = nullptr;

// A missing or null member reads as empty; any other type than string is an error.
Result<std::string> textMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->isNull()) return std::string();
  if (!v->isString())
    return fail("некорректный JSON: поле " + std::string(key) + " имеет неверный тип", ErrorKind::Invalid);
  return v->asString();
}

std::string firstHeader(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalFoldASCII(h.name, name)) return h.value;
  return "";
}

// The declared Content-Length, -1 when missing or not a plain number.
int64_t declaredLength(const http::Headers& headers) {
  std::string v = firstHeader(headers, "Content-Length");
  std::string_view t = trimSpace(v);
  if (t.empty()) return -1;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole value must be a number: "12a" stops before the end, and an overflow sets ec, so both
  // give -1.
  if (ec != std::errc() || end != t.data() + t.size() || n < 0) return -1;
  return n;
}

// The comparison is exact, so "get" is refused and start leaves the entry's method unset.
bool allowedMethod(std::string_view m) {
  for (std::string_view k : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"})
    if (m == k) return true;
  return false;
}

// Records each chunk before passing it on, so the capture has it even when the inner sink fails.
// Without an inner sink the data is only recorded. The capture must outlive this object.
class CaptureSink final : public http::BodySink {
 public:
  CaptureSink(ExchangeCapture& capture, http::BodySink* inner) : capture_(capture), inner_(inner) {}
  Result<void> write(std::string_view data) override {
    capture_.bodyData(data);
    if (inner_ == nullptr) return {};
    return inner_->write(data);
  }

 private:
  ExchangeCapture& capture_;
  http::BodySink* inner_;
};

}  // namespace

// Empty request texts and a zero omitted count are left out, and exchangeFromJSON reads their
// absence back as empty.
json::Object exchangeJSON(const FGISExchange& e) {
  json::Object obj = technicalJSON(e.technical);
  if (!e.requestBody.empty()) obj.set("requestBody", e.requestBody);
  if (!e.sealedRequest.empty()) obj.set("sealedRequest", e.sealedRequest);
  obj.set("responseBody", e.responseBody);
  if (e.omitted != 0) obj.set("omitted", static_cast<long long>(e.omitted));
  return obj;
}

Result<FGISExchange> exchangeFromJSON(const json::Value& v) {
  if (!v.isObject()) return fail("некорректный JSON: ожидается объект обмена", ErrorKind::Invalid);
  const json::Object& obj = v.asObject();
  FGISExchange e;
  e.technical = MX_TRY(technicalFromJSON(obj));
  e.requestBody = MX_TRY(textMember(obj, "requestBody"));
  e.sealedRequest = MX_TRY(textMember(obj, "sealedRequest"));
  e.responseBody = MX_TRY(textMember(obj, "responseBody"));
  if (const json::Value* o = obj.find("omitted"); o != nullptr && !o->isNull()) {
    auto n = o->toInt64();
    if (!n) return fail("некорректный JSON: поле omitted имеет неверный тип", ErrorKind::Invalid);
    e.omitted = *n;
  }
  return e;
}

// Measures the escaped JSON text plus one byte, so the recorder's byte limit applies to the
// written form, not to memory use.
size_t exchangeJSONSize(const FGISExchange& e) {
  return json::write(json::Value(exchangeJSON(e)), {.escapeHTML = true}).size() + 1;
}

FGISExchange exchangeOmissionMarker(int64_t omitted) {
  FGISExchange e;
  e.omitted = omitted;
  e.responseBody = capmsg::fill(capmsg::kOmitted, {std::to_string(omitted)});
  return e;
}

// The size is computed before locking, which keeps the JSON writing outside the mutex. An entry
// larger than kMaxBytes by itself is trimmed at once, and its ticket then finds no slot.
ExchangeRecorder::Ticket ExchangeRecorder::append(FGISExchange entry) {
  size_t size = exchangeJSONSize(entry);
  std::lock_guard lock(mu_);
  Ticket t{++nextID_, generation_};
  slots_.push_back(Slot{t.id, std::move(entry), size});
  size_ += size;
  trimLocked();
  return t;
}

// Returns false when a reset or trimming has removed the slot. With size_ 1000, an old size of 200
// and a new one of 500, the total becomes 1300, which may trim the oldest entries.
bool ExchangeRecorder::replace(const Ticket& ticket, FGISExchange entry) {
  size_t size = exchangeJSONSize(entry);
  std::lock_guard lock(mu_);
  if (ticket.generation != generation_) return false;
  for (auto& slot : slots_) {
    if (slot.id != ticket.id) continue;
    size_ = size_ - slot.size + size;
    slot.entry = std::move(entry);
    slot.size = size;
    trimLocked();
    return true;
  }
  return false;
}

// The caller holds mu_. Drops from the front, oldest first, until both limits hold.
void ExchangeRecorder::trimLocked() {
  while (!slots_.empty() && (slots_.size() > kMaxExchanges || size_ > kMaxBytes)) {
    size_ -= slots_.front().size;
    slots_.pop_front();
    ++omitted_;
  }
}

// The marker comes first because the dropped exchanges are older than those kept.
std::vector<FGISExchange> ExchangeRecorder::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<FGISExchange> out;
  out.reserve(slots_.size() + 1);
  if (omitted_ != 0) out.push_back(exchangeOmissionMarker(omitted_));
  for (const auto& slot : slots_) out.push_back(slot.entry);
  return out;
}

// The new generation voids earlier tickets, so a capture still running cannot write into the list
// after the reset.
void ExchangeRecorder::reset() {
  std::lock_guard lock(mu_);
  ++generation_;
  slots_.clear();
  size_ = 0;
  omitted_ = 0;
}

size_t ExchangeRecorder::bytes() const {
  std::lock_guard lock(mu_);
  return size_;
}

// Scopes may nest: each restores the recorder it replaced, so they must end in reverse order on
// the thread that made them.
ExchangeScope::ExchangeScope(ExchangeRecorder& recorder) : previous_(tlsRecorder) { tlsRecorder = &recorder; }
ExchangeScope::~ExchangeScope() { tlsRecorder = previous_; }
ExchangeRecorder* currentExchangeRecorder() { return tlsRecorder; }

// The credentials are copied because response and finish need them after the caller's span may be
// gone.
ExchangeCapture::ExchangeCapture(ExchangeRecorder* recorder, std::span<const std::string> credentials,
                                 const QueryValues& query)
    : recorder_(recorder), credentials_(credentials.begin(), credentials.end()), redactor_(credentials, query) {}

// Returns null without a recorder, so callers must check. "api/x?a=1" and "/api/x?a=1" both parse
// as "/api/x?a=1"; if parsing fails, path and query stay empty. The query is needed before
// construction because the redactor is built from it.
std::unique_ptr<ExchangeCapture> ExchangeCapture::start(ExchangeRecorder* recorder,
                                                        std::span<const std::string> credentials,
                                                        std::string_view method, std::string_view route,
                                                        const RequestContent& content) {
  if (recorder == nullptr) return nullptr;
  if (!route.empty() && route[0] == '/') route.remove_prefix(1);
  std::string path;
  QueryValues query;
  if (auto parsed = url::parse(std::string("/").append(route))) {
    path = parsed->path;
    query = parseExchangeQuery(parsed->rawQuery);
  }
  std::unique_ptr<ExchangeCapture> c(new ExchangeCapture(recorder, credentials, query));
  c->method_ = std::string(method);
  if (allowedMethod(method)) c->entry_.technical.method = std::string(method);
  c->entry_.technical.path = c->redactor_.path(path);
  c->entry_.requestBody = c->redactor_.requestBody(content);
  c->entry_.responseBody = capmsg::kAwaitingReply;
  c->ticket_ = recorder->append(c->entry_);
  return c;
}

// A capture abandoned on an early return still replaces its waiting entry. The recorder must
// outlive the capture.
ExchangeCapture::~ExchangeCapture() { finish(); }

// Clearing holding_ makes finish keep the text chosen here.
void ExchangeCapture::noResponse(const Error& err) {
  if (err.is(ErrCanceled))
    entry_.responseBody = capmsg::kNoReplyCancelled;
  else if (err.is(ErrDeadlineExceeded))
    entry_.responseBody = capmsg::kNoReplyTimeout;
  else
    entry_.responseBody = capmsg::kNoReplyConnection;
  holding_ = false;
  prefix_ = {};
}

void ExchangeCapture::response(int status, const http::Headers& headers) {
  metadata_.response(credentials_, status, headers);
  mediaType_ = mediaTypeEssence(firstHeader(headers, "Content-Type"));
  shownType_ = metadata_.last().contentType.empty() ? safeExchangeMedia(mediaType_) : std::string();
  entry_.responseBody = capmsg::kReplyWithoutBody;
  int64_t declared = declaredLength(headers);
  // These replies carry no body whatever their headers say, or declare a length of 0. They and
  // binary replies stop the holding, so finish keeps the fixed text set here.
  bool noBody = method_ == "HEAD" || status / 100 == 1 || status == 204 || status == 304 || declared == 0;
  if (noBody || binaryExchangeMedia(mediaType_)) {
    if (!noBody) entry_.responseBody = capmsg::kBinaryReply;
    holding_ = false;
    prefix_ = {};
    return;
  }
  prefix_.declared = declared;
  prefixUsed_ = true;
}

void ExchangeCapture::bodyData(std::string_view chunk) {
  if (holding_) prefix_.record(chunk);
}

void ExchangeCapture::bodyEnd() {
  if (holding_) prefix_.eof = true;
}

void ExchangeCapture::bodyFailed() {
  if (holding_) prefix_.failed = true;
}

// bodyStreamed skips r.body, so bytes already seen by the sink are not recorded twice. A body cut
// at the limit is marked neither failed nor ended.
void ExchangeCapture::reply(const http::Response& r, bool bodyStreamed) {
  response(r.status, r.headers);
  if (!bodyStreamed) bodyData(r.body);
  if (r.bodyError)
    bodyFailed();
  else if (!r.limitReached)
    bodyEnd();
}

std::unique_ptr<http::BodySink> ExchangeCapture::sink(http::BodySink* inner) {
  return std::make_unique<CaptureSink>(*this, inner);
}

// Runs once; the destructor's call after an explicit one does nothing.
void ExchangeCapture::finish() {
  if (finished_) return;
  finished_ = true;
  if (prefixUsed_ && holding_) {
    ExchangeRedactor::Reply r = redactor_.responseBody(prefix_, mediaType_);
    entry_.responseBody = std::move(r.text);
    if (r.object) metadata_.jsonIDs(credentials_, *r.object);
  }
  holding_ = false;
  prefix_ = {};
  const RequestTechnical& t = metadata_.last();
  entry_.technical.status = t.status;
  entry_.technical.contentType = t.contentType.empty() ? shownType_ : t.contentType;
  // An identifier that the redactor would change is dropped whole rather than shown in part.
  entry_.technical.requestID = redactor_.text(t.requestID) == t.requestID ? t.requestID : "";
  entry_.technical.traceID = redactor_.text(t.traceID) == t.traceID ? t.traceID : "";
  // The result is ignored: if the slot is gone, there is nothing left to update.
  recorder_->replace(ticket_, entry_);
}

std::unique_ptr<ExchangeCapture> startExchangeCapture(const Session& session, std::string_view method,
                                                      std::string_view route, const RequestContent& content) {
  return ExchangeCapture::start(currentExchangeRecorder(), protocolCredentials(session), method, route, content);
}

}  // namespace molvex::pelorin
