// `Session`: one connected page's authenticated context towards FGIS and
// the laboratory server, and the only road to them. It is built by the
// "connect" job and never changed afterwards, except `expired` (atomic) and
// `id` (set once before anyone else sees it); several jobs and status
// checks may use one session at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/wire/message.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

// One connection as the Pelorin window shows it.
struct ConnectionStatus {
  std::string serverVersion;
  std::string minimumSyncVersion;
  std::string sessionId;
  std::string server;
  std::string id;
  std::string name;
  std::string number;
  json::Object toJSON() const;
};

class Session {
 public:
  std::string serverVersion;
  std::string minimumSyncVersion;
  std::string API;
  std::string FGISBase;
  Message Organization;
  Message Company;
  std::string ShowcaseID;
  std::string Root;
  HTTPClient Client;
  http::Headers fgisHeaders;
  http::Headers molvexHeaders;
  std::atomic<uint32_t> expired{0};  // 0 live, 1 FGIS answered 401, 2 the laboratory server did
  std::string id;
  // The largest JSON reply taken (64 MiB); tests lower it.
  size_t jsonReplyLimit = 64 << 20;
  // Reads the error reply of an FGIS request that the protocol technical
  // record covers (its raw body, media type and whether it was cut) into
  // the safe parts that may reach the page. The FGIS layer sets it when it
  // builds the session; without it such a body is read like any other.
  std::function<std::optional<Message>(const HTTPError&)> readProtocolError;

  // Whether the server may take a request twice with no harm (it only
  // reads): such a POST may go over a kept-alive connection, any other one
  // gets a connection of its own (http::Request::repeatable). Bodiless GETs
  // reuse connections anyway.
  enum class Repeat { No, Yes };

  // JSON request to FGIS (any method) or the laboratory server (POST).
  // input may be null (no body); output null (body read and dropped, at
  // most 64 MiB) or a value that a successful reply is decoded into (it
  // stays unchanged for an empty body). httpErr receives the status and
  // body of a reply outside 2xx.
  Result<void> FGIS(const Context& ctx, const std::string& method, const std::string& route, const json::Value* input,
                    json::Value* output, HTTPError* httpErr = nullptr, Repeat repeat = Repeat::No);
  Result<void> Molvex(const Context& ctx, const std::string& route, const json::Value* input, json::Value* output,
                      HTTPError* httpErr = nullptr, Repeat repeat = Repeat::No);
  // A download into destination, at most limit bytes ("загружаемый файл
  // превышает допустимый размер" beyond).
  Result<void> MolvexDownload(const Context& ctx, const std::string& route, const json::Value* input,
                              http::BodySink& destination, uint64_t limit, HTTPError* httpErr = nullptr,
                              Repeat repeat = Repeat::No);
  Result<void> jsonRequest(const Context& ctx, const std::string& base, bool fgis, const std::string& method,
                           const std::string& route, const json::Value* input, json::Value* output,
                           http::BodySink* destination, uint64_t destinationLimit, HTTPError* httpErr,
                           Repeat repeat = Repeat::No);
  // A multipart form to FGIS; files stream from their readers.
  Result<void> FGISForm(const Context& ctx, const std::string& method, const std::string& route,
                        const FormFields& fields, const FormFiles& files, json::Value* output,
                        HTTPError* httpErr = nullptr);

  // The one exchange under all of the above.
  struct Exchange {
    const std::string* base = nullptr;
    bool fgis = false;
    std::string method;
    std::string route;
    std::string mediaType;
    std::optional<std::string> body;
    http::BodySource* stream = nullptr;
    int64_t length = 0;
    // A form's parts, for the exchange capture only.
    const FormFields* fields = nullptr;
    const FormFiles* files = nullptr;
    json::Value* output = nullptr;
    http::BodySink* destination = nullptr;
    uint64_t destinationLimit = 0;
    std::chrono::milliseconds timeout{60'000};
    HTTPError* httpErr = nullptr;
    Repeat repeat = Repeat::No;
  };
  Result<void> request(const Context& ctx, const Exchange& x);

  ConnectionStatus publicStatus() const;
};

}  // namespace molvex::pelorin
