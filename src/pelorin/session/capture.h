// Capture of the FGIS exchanges of one bridge job: the captured exchange
// (`FGISExchange`) and its JSON form, the bounded recorder a job fills
// (at most 16 exchanges and 2,096,896 bytes of their JSON, oldest dropped
// first and counted), and the capture of one request from its start to
// its end, which holds at most 512 KiB of any reply whatever its size.
// The recorder is safe for concurrent use (one lock around each call). A
// capture belongs to the task running its request and is not synchronised.
// The binding of a recorder to the job's task (ExchangeScope) is per thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pelorin/session/redaction.h"
#include "pelorin/session/technical.h"
#include "platform/http/http.h"

namespace molvex::pelorin {

class Session;

struct FGISExchange {
  RequestTechnical technical;  // method, path, status, ids, content type
  std::string requestBody;
  std::string sealedRequest;  // never set by the capture
  std::string responseBody;
  int64_t omitted = 0;  // only in an omission marker

  bool operator==(const FGISExchange&) const = default;
};

// The JSON object of an exchange: the technical members, "requestBody",
// "sealedRequest" when not empty, "responseBody" always, "omitted" when not 0.
json::Object exchangeJSON(const FGISExchange& e);
// Reads an exchange back; unknown members are ignored, a member of the
// wrong type fails.
Result<FGISExchange> exchangeFromJSON(const json::Value& v);
// The recorder's measure of an exchange: its compact JSON length plus 1.
size_t exchangeJSONSize(const FGISExchange& e);
// "Пропущено обменов в начале: N." with "omitted" N.
FGISExchange exchangeOmissionMarker(int64_t omitted);

class ExchangeRecorder {
 public:
  static constexpr size_t kMaxExchanges = 16;
  static constexpr size_t kMaxBytes = 2'096'896;

  struct Ticket {
    uint64_t id = 0;
    uint64_t generation = 0;
  };

  // Adds an exchange at the end and drops the oldest while a limit is
  // exceeded; an exchange larger than kMaxBytes drops everything, itself too.
  Ticket append(FGISExchange entry);
  // Replaces the exchange of a ticket, if its generation is current and the
  // exchange was not dropped; false when the entry was discarded.
  bool replace(const Ticket& ticket, FGISExchange entry);
  // The exchanges oldest first, after an omission marker when some were
  // dropped since the last reset.
  std::vector<FGISExchange> snapshot() const;
  // Empties the recorder and starts a new generation (ids keep counting).
  void reset();

  // The current sum of the exchanges' sizes.
  size_t bytes() const;

 private:
  struct Slot {
    uint64_t id;
    FGISExchange entry;
    size_t size;
  };
  void trimLocked();

  mutable std::mutex mu_;
  std::deque<Slot> slots_;
  uint64_t generation_ = 0;
  uint64_t nextID_ = 0;
  size_t size_ = 0;
  int64_t omitted_ = 0;
};

// A job's recorder bound to the thread that runs the job's handler, for
// the life of the scope: the transport finds it there for every FGIS
// request the handler makes. Requests made on other threads, and outside
// any scope, are not captured. Scopes nest.
class ExchangeScope {
 public:
  explicit ExchangeScope(ExchangeRecorder& recorder);
  ~ExchangeScope();
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;

 private:
  ExchangeRecorder* previous_;
};
ExchangeRecorder* currentExchangeRecorder();

// The capture of one FGIS request. The transport calls, in this order:
// start before sending; noResponse when sending failed, or response with
// the reply's status and headers; the reply body through bodyData (any
// number of chunks, before or after response) and bodyEnd / bodyFailed;
// finish when the request returns (the destructor finishes too).
class ExchangeCapture {
 public:
  // Null when recorder is null. The entry (method, redacted path and
  // request body, "Ожидается ответ ФГИС.") is appended at once.
  static std::unique_ptr<ExchangeCapture> start(ExchangeRecorder* recorder, std::span<const std::string> credentials,
                                                std::string_view method, std::string_view route,
                                                const RequestContent& content);
  ~ExchangeCapture();
  ExchangeCapture(const ExchangeCapture&) = delete;
  ExchangeCapture& operator=(const ExchangeCapture&) = delete;

  void noResponse(const Error& err);
  void response(int status, const http::Headers& headers);
  // The body as it is read. Only the first 512 KiB are kept, and nothing
  // once the reply turned out to have no body or a binary type.
  void bodyData(std::string_view chunk);
  void bodyEnd();
  void bodyFailed();
  // response, then the whole in-memory body of r with its end (without one
  // when the client stopped at its limit; as failed when the body broke
  // off). With bodyStreamed the body went through sink() and only the
  // headers and the body's end are taken.
  void reply(const http::Response& r, bool bodyStreamed = false);
  // A sink that shows every chunk to the capture and passes it to inner
  // (dropped when inner is null), for bodies the transport streams.
  std::unique_ptr<http::BodySink> sink(http::BodySink* inner);

  void finish();

  // The working entry (for tests and diagnostics).
  const FGISExchange& entry() const { return entry_; }
  // Bytes of the reply held right now.
  size_t heldBytes() const { return prefix_.data.size(); }

 private:
  ExchangeCapture(ExchangeRecorder* recorder, std::span<const std::string> credentials, const QueryValues& query);

  ExchangeRecorder* recorder_;
  ExchangeRecorder::Ticket ticket_;
  std::vector<std::string> credentials_;
  ExchangeRedactor redactor_;
  FGISExchange entry_;
  std::string method_;
  ExchangeResponsePrefix prefix_;
  bool holding_ = true;  // body bytes are still wanted
  bool prefixUsed_ = false;
  std::string mediaType_;
  std::string shownType_;
  ProtocolTechnical metadata_;
  bool finished_ = false;
};

// The transport's start step for an FGIS request of the session: the
// recorder bound to this thread, or none.
std::unique_ptr<ExchangeCapture> startExchangeCapture(const Session& session, std::string_view method,
                                                      std::string_view route, const RequestContent& content);

}  // namespace molvex::pelorin
