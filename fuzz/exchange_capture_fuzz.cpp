// The capture and redaction of one FGIS exchange on arbitrary parts:
// credential, route, JSON request body, reply media type and reply body
// (joined by NUL bytes). Nothing the capture records holds the credential,
// every text is valid UTF-8 within its limit, the recorder stays within its
// bounds, and every recorded exchange reads back from its JSON form. The
// whole input is also read as an exchange's JSON form.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "pelorin/session/capture.h"
#include "pelorin/wire/message.h"
#include "pelorin/session/redaction.h"

using namespace molvex;

namespace {

std::vector<std::string_view> parts(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto [head, tail] = fuzz::split(in);
    out.push_back(head);
    in = tail;
  }
  out.push_back(in);
  return out;
}

// A credential the check can look for: long enough to be one, and of
// characters that no redaction step makes or splits.
bool plainSecret(std::string_view s) {
  if (s.size() < 8) return false;
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

void roundTrip(const pelorin::FGISExchange& e) {
  json::Object o = pelorin::exchangeJSON(e);
  // The recorder measures the form the journal stores: compact, HTML-escaped.
  if (pelorin::exchangeJSONSize(e) != json::write(json::Value(o), {.escapeHTML = true}).size() + 1)
    fuzz::die("exchangeJSONSize is not the stored size plus one");
  auto back = pelorin::exchangeFromJSON(json::Value(o));
  if (!back) fuzz::die("an exchange does not read back", back.error().text());
  if (!(*back == e)) fuzz::die("an exchange reads back different", json::compact(json::Value(o)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(4 * 1024 * 1024 + 256 * size);

  if (auto v = pelorin::decodeJSON(in)) {
    if (auto e = pelorin::exchangeFromJSON(*v)) roundTrip(*e);
  }

  auto p = parts(in, 5);
  const std::string credential(p[0]);
  const std::string route(p[1]);
  pelorin::ExchangeRecorder recorder;
  {
    std::vector<std::string> credentials{credential};
    auto capture =
        pelorin::ExchangeCapture::start(&recorder, credentials, "POST", route, pelorin::RequestContent{.json = p[2]});
    if (!capture) fuzz::die("no capture with a recorder");
    capture->response(p[4].empty() ? 204 : 400, {{"Content-Type", std::string(p[3])}});
    capture->bodyData(p[4].substr(0, p[4].size() / 2));
    capture->bodyData(p[4].substr(p[4].size() / 2));
    capture->bodyEnd();
    if (capture->heldBytes() > pelorin::kExchangeBodyLimit) fuzz::die("the capture held more than 512 KiB");
    capture->finish();
  }
  auto exchanges = recorder.snapshot();
  if (exchanges.empty() || exchanges.size() > pelorin::ExchangeRecorder::kMaxExchanges + 1)
    fuzz::die("the recorder holds a wrong number of exchanges");
  if (recorder.bytes() > pelorin::ExchangeRecorder::kMaxBytes) fuzz::die("the recorder is over its byte limit");
  for (const auto& e : exchanges) {
    for (const std::string* s : {&e.technical.path, &e.requestBody, &e.responseBody}) {
      if (!isValidUTF8(*s)) fuzz::die("a recorded text is not valid UTF-8", *s);
      if (plainSecret(credential) && s->find(credential) != std::string::npos)
        fuzz::die("a recorded text shows the credential", *s);
    }
    if (e.technical.path.size() > pelorin::kExchangePathLimit + 64) fuzz::die("the path is over its limit");
    if (e.requestBody.size() > pelorin::kExchangeTextLimit + 64 ||
        e.responseBody.size() > pelorin::kExchangeTextLimit + 64)
      fuzz::die("a body text is over its limit");
    roundTrip(e);
  }

  // The free functions on the whole input.
  std::string cut = pelorin::cutExchangeText(in, 64);
  if (cut.size() > 64 && in.size() > 64) fuzz::die("cutExchangeText went past its limit", cut);
  if (!isValidUTF8(pelorin::visibleExchangeMarkup(toValidUTF8(in)))) fuzz::die("markup text is not valid UTF-8");
  if (!isValidUTF8(pelorin::stripExchangeURL(toValidUTF8(in)))) fuzz::die("stripped address is not valid UTF-8");
  // Pairs with a bare ';' are dropped; an escaped one (%3B) decodes to ';'.
  size_t plainPairs = 0;
  for (std::string_view rest = in;;) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty() && pair.find(';') == std::string_view::npos) ++plainPairs;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (pelorin::parseExchangeQuery(in).size() > plainPairs) fuzz::die("a query pair with a bare ';' was kept");
  heap.check("the capture held more than its limit");
  return 0;
}
