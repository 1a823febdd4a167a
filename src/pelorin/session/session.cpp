/*
 * Sends one request of a session, to FGIS or to the laboratory server, and sorts the outcome into
 * output, error details or a failure. The calling methods only fill an Exchange; they all meet in
 * request. Order matters there: the recording objects are set up before the send and get the reply
 * before its body is moved away, and then the status decides how the body is read. The expired
 * flag links the calls: the first 401 sets it, and later requests then fail with 401 without
 * reaching the network.
 */
#include "pelorin/session/session.h"

#include "base/random.h"
#include "base/text.h"
#include "pelorin/session/capture.h"
#include "pelorin/session/technical.h"
#include "pelorin/wire/messages.h"
#include "base/url.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kErrorBodyLimit = 65'536;
// 64 MiB, the limit for a reply body that nobody wants and that is read only to be discarded.
constexpr size_t kDrainLimit = 64 << 20;

// Sessions without a client of their own go direct; proxies from the
// environment are never used by the agent.
HTTPClient defaultClient() {
  // Created once and shared by the sessions that need it. If creation fails, the empty client is
  // kept as well, and request answers with its send error.
  static const HTTPClient c = [] {
    auto r = http::Client::create({});
    return r ? HTTPClient(*r) : HTTPClient();
  }();
  return c;
}

// Replaces rather than adds, comparing names without regard to case. A session header can thus
// override the Content-Type and Accept set before it.
void setHeader(http::Headers& hs, const std::string& name, const std::string& value) {
  std::erase_if(hs, [&](const http::Header& h) { return equalFoldASCII(h.name, name); });
  hs.push_back({name, value});
}

}  // namespace

json::Object ConnectionStatus::toJSON() const {
  json::Object o;
  o.set("serverVersion", serverVersion);
  // Left out when empty, so a reader can tell "no minimum given" from a version; the other members
  // are written even when empty.
  if (!minimumSyncVersion.empty()) o.set("minimumSyncVersion", minimumSyncVersion);
  o.set("sessionId", sessionId);
  o.set("server", server);
  o.set("id", id);
  o.set("name", name);
  o.set("number", number);
  return o;
}

ConnectionStatus Session::publicStatus() const {
  ConnectionStatus s;
  // Only scheme and host are passed on, not the path of the base address. If the address does not
  // parse, the server stays empty.
  if (auto u = url::parse(API)) s.server = u->scheme + "://" + u->host;
  s.id = sessionText(Organization, "id");
  s.name = sessionText(Organization, "name");
  s.number = sessionText(Organization, "documentNumber");
  s.serverVersion = serverVersion;
  s.minimumSyncVersion = minimumSyncVersion;
  s.sessionId = id;
  return s;
}

Result<void> Session::request(const Context& ctx, const Exchange& x) {
  // A session that has met a 401 stays closed. The caller sees the same error as from a real 401
  // reply, with empty details.
  if (expired.load() != 0) {
    if (x.httpErr != nullptr) *x.httpErr = HTTPError{401, {}};
    return fail(httpError(401));
  }
  std::string target = MX_TRY(endpoint(*x.base, x.route));

  http::Request req;
  req.method = x.method;
  req.url = std::move(target);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(x.timeout);
  if (x.body) req.body = *x.body;
  req.stream = x.stream;
  req.length = x.length;
  req.repeatable = x.repeat == Repeat::Yes;
  // An empty body still counts as a body and gets its Content-Type; only an absent one does not.
  bool hasBody = x.body.has_value() || x.stream != nullptr;
  if (hasBody) req.headers.push_back({"Content-Type", x.mediaType});
  req.headers.push_back({"Accept", "application/json, text/plain, */*"});
  for (const auto& h : x.fgis ? fgisHeaders : molvexHeaders) setHeader(req.headers, h.name, h.value);
  req.errorBodyLimit = kErrorBodyLimit;
  // A reply's status and headers stand once they came, whatever then
  // happens to its body: a refusal stays a refusal, a 401 still ends the
  // session.
  req.keepHeadOnBodyError = true;
  // Three ways for a successful body: streamed to the destination, read and thrown away, or held
  // in memory for decoding.
  if (x.destination != nullptr) {
    req.sink = x.destination;
    req.sinkLimit = x.destinationLimit;
  } else if (x.output == nullptr) {
    req.discard = true;
    req.bodyLimit = kDrainLimit;
  } else {
    req.bodyLimit = jsonReplyLimit + 1;  // reaching the extra byte means too large
  }
  // FGIS requests feed the command's technical record and the job's
  // exchange capture; laboratory-server requests are never recorded.
  ProtocolTechnical* tech = x.fgis ? startProtocolTechnical(x.method, x.route) : nullptr;
  std::unique_ptr<ExchangeCapture> capture;
  std::unique_ptr<http::BodySink> tap;
  std::vector<std::string> credentials;
  if (x.fgis) {
    RequestContent content;
    // A form without files also arrives as a ready body, but it is multipart text and must not be
    // taken for JSON. The fields pointer tells the two apart.
    if (x.body && x.fields == nullptr && x.files == nullptr && x.stream == nullptr) content.json = *x.body;
    content.fields = x.fields;
    content.files = x.files;
    content.form = x.fields != nullptr || x.files != nullptr;
    capture = startExchangeCapture(*this, x.method, x.route, content);
    if (tech != nullptr) credentials = protocolCredentials(*this);
  }
  // The tap takes the destination's place for the transfer. It is declared at function level
  // because the request holds a bare pointer to it until send returns.
  if (capture && x.destination != nullptr) {
    tap = capture->sink(x.destination);
    req.sink = tap.get();
  }

  HTTPClient client = Client ? Client : defaultClient();
  if (!client) {
    Error e(msg::kSendFailed, ErrorKind::IO);
    // Every way out without a reply reports to the capture, so the exchange is not left waiting.
    if (capture) capture->noResponse(e);
    return fail(e);
  }
  auto resp = client->send(ctx, req);
  if (!resp) {
    if (capture) capture->noResponse(resp.error());
    return fail(resp.error());
  }
  bool success = resp->status >= 200 && resp->status <= 299;
  // Only 2xx bodies go to the destination; error bodies arrive in memory.
  if (capture) capture->reply(*resp, x.destination != nullptr && success);
  if (tech != nullptr) tech->response(credentials, resp->status, resp->headers);

  if (!success) {
    if (resp->status == 401) {
      uint32_t zero = 0;
      // Stores 1 for FGIS and 2 for the laboratory server, and only while the flag is still 0.
      // With several requests running, the first refusal decides which side is named.
      expired.compare_exchange_strong(zero, x.fgis ? 1u : 2u);
    }
    HTTPError he{resp->status, {}};
    if (tech != nullptr) he.MediaType = tech->last().contentType;
    // A body that broke off says nothing: the status alone counts.
    if (!resp->bodyError) {
      // The body is moved away here, so the capture's reply call has to stay above.
      he.RawBody = std::move(resp->body);
      he.Truncated = resp->limitReached;
      if (tech != nullptr && readProtocolError) {
        // Protocol routes: the FGIS layer knows their error replies.
        if (auto body = readProtocolError(he)) {
          he.Body = std::move(*body);
          tech->jsonIDs(credentials, json::Value(he.Body));
        }
      } else if (!he.Truncated) {
        if (auto v = decodeJSON(he.RawBody); v && v->isObject()) he.Body = std::move(v->asObject());
      }
    }
    // The details go out through this pointer; the returned error is built from the status alone.
    if (x.httpErr != nullptr) *x.httpErr = std::move(he);
    return fail(httpError(resp->status));
  }
  // A download can fail after a good status. Bytes may have reached the destination by then, so
  // the caller must not take its content as complete on an error.
  if (x.destination != nullptr) {
    if (resp->bodyError) return fail(*resp->bodyError);
    if (resp->limitReached) return fail(msg::kDownloadTooLarge, ErrorKind::Invalid);
    return {};
  }
  // Without an output a body over the drain limit is no error; only one that broke off is.
  if (x.output == nullptr) {
    if (resp->bodyError) return fail(*resp->bodyError);
    return {};
  }
  // A JSON reply cut short cannot be decoded, whatever its first bytes hold.
  if (resp->bodyError) return fail(resp->bodyError->withText(msg::kBadJSONReply));
  auto v = decodeJSON(resp->body);
  // An empty reply is a success and leaves the output as it was, so callers must set it beforehand
  // if they read it afterwards.
  if (!v && v.error().is(ErrEmptyJSON)) {
    if (resp->body.size() > jsonReplyLimit) return fail(msg::kReplyTooLarge, ErrorKind::Invalid);
    return {};
  }
  if (!v) return fail(v.error().withText(msg::kBadJSONReply));
  // Only a body that still decoded gets here; one cut in the middle of a value has already failed
  // above as bad JSON.
  if (resp->body.size() > jsonReplyLimit) return fail(msg::kReplyTooLarge, ErrorKind::Invalid);
  // The identifiers are read before the value is moved to the caller.
  if (tech != nullptr) tech->jsonIDs(credentials, *v);
  *x.output = std::move(*v);
  return {};
}

Result<void> Session::jsonRequest(const Context& ctx, const std::string& base, bool fgis, const std::string& method,
                                  const std::string& route, const json::Value* input, json::Value* output,
                                  http::BodySink* destination, uint64_t destinationLimit, HTTPError* httpErr,
                                  Repeat repeat) {
  Exchange x;
  // The Exchange keeps pointers to the caller's objects. That holds because request finishes
  // before this method returns.
  x.base = &base;
  x.fgis = fgis;
  x.method = method;
  x.route = route;
  // No input means no body and no Content-Type, which differs from sending a JSON null.
  if (input != nullptr) {
    x.body = wireJSON(*input);
    x.mediaType = "application/json";
  }
  // A destination wins over an output, so one reply is not expected in two places. It also raises
  // the time limit from 60 to 300 seconds.
  x.output = destination != nullptr ? nullptr : output;
  x.destination = destination;
  x.destinationLimit = destinationLimit;
  x.timeout = destination != nullptr ? 300s : 60s;
  x.httpErr = httpErr;
  x.repeat = repeat;
  return request(ctx, x);
}

Result<void> Session::FGIS(const Context& ctx, const std::string& method, const std::string& route,
                           const json::Value* input, json::Value* output, HTTPError* httpErr, Repeat repeat) {
  return jsonRequest(ctx, FGISBase, true, method, route, input, output, nullptr, 0, httpErr, repeat);
}

Result<void> Session::Molvex(const Context& ctx, const std::string& route, const json::Value* input,
                             json::Value* output, HTTPError* httpErr, Repeat repeat) {
  return jsonRequest(ctx, API, false, "POST", route, input, output, nullptr, 0, httpErr, repeat);
}

Result<void> Session::MolvexDownload(const Context& ctx, const std::string& route, const json::Value* input,
                                     http::BodySink& destination, uint64_t limit, HTTPError* httpErr, Repeat repeat) {
  return jsonRequest(ctx, API, false, "POST", route, input, nullptr, &destination, limit, httpErr, repeat);
}

Result<void> Session::FGISForm(const Context& ctx, const std::string& method, const std::string& route,
                               const FormFields& fields, const FormFiles& files, json::Value* output,
                               HTTPError* httpErr) {
  // The same boundary must go into the header, the size and the body, or the server cannot find
  // the parts.
  const std::string boundary = randomLowerBase32(30);
  Exchange x;
  x.base = &FGISBase;
  x.fgis = true;
  x.method = method;
  x.route = route;
  x.mediaType = "multipart/form-data; boundary=" + boundary;
  x.output = output;
  x.httpErr = httpErr;
  x.fields = &fields;
  x.files = &files;
  // Without files the form is small enough to build in memory. With files it is streamed, and its
  // length is computed beforehand from the same boundary, fields and files, so both calls must
  // keep equal arguments.
  if (files.empty()) {
    x.body = MX_TRY(multipartFields(boundary, fields));
    x.timeout = 60s;
    return request(ctx, x);
  }
  x.length = MX_TRY(multipartSize(boundary, fields, files));
  // This variable owns the stream while the Exchange only borrows it, so it must live until
  // request returns.
  auto stream = multipartStream(boundary, fields, files);
  x.stream = stream.get();
  x.timeout = 300s;
  return request(ctx, x);
}

}  // namespace molvex::pelorin
