// The agent's HTTP transport towards FGIS and the laboratory server: the
// client factory with the agent's TLS, trusted-root and proxy rules, the
// resolution of API routes, the error of a reply outside 2xx, and the
// multipart form of FGIS uploads. The request operations themselves are
// methods of `Session` (session.h). Stateless functions, safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pelorin/wire/message.h"
#include "platform/http/http.h"
#include "platform/http/status.h"

namespace molvex::pelorin {

using HTTPClient = std::shared_ptr<const http::Client>;

// What a client of the agent is built from.
struct TransportOptions {
  std::string Proxy;   // proxy URL, possibly with credentials; empty: none
  std::string CAFile;  // extra trusted roots (PEM); empty: none
  bool DisableProxyFromEnvironment = false;
};

// Every reply outside 2xx: "Сервер вернул HTTP %d". The status can be read
// back from anywhere in an error chain with httpStatus; the decoded body
// travels beside the error (HTTPError out-parameters of the requests).
Error httpError(int status);
std::optional<int> httpStatus(const Error& err);
// Matches every error made by httpError.
inline const Error& ErrHTTP = http::ErrStatus;

struct HTTPError {
  int Status = 0;
  Message Body;  // empty when the reply body gave nothing usable
  // The reply body as received (at most 65,536 bytes; Truncated when more
  // came) and, for the requests the protocol technical record covers, its
  // accepted media type.
  std::string RawBody;
  std::string MediaType;
  bool Truncated = false;
};

// The client of a bridge run (or a proxy check, or the update check).
Result<HTTPClient> newBridgeClient(const TransportOptions& options);
// The default transport mode (http::defaultTransportOptions): system roots,
// the environment's proxy, no settings of its own.
Result<HTTPClient> newDefaultClient();
// The fixed proxy of a configuration, validated; nothing when Proxy is empty.
Result<std::optional<http::ProxyOptions>> configureBridgeProxy(const TransportOptions& options);

// The absolute URL of a relative API route under base.
Result<std::string> endpoint(std::string_view base, std::string_view route);

// "localhost" in any letter case, or a loopback IP literal. Nothing is resolved.
bool loopbackHost(std::string_view host);

// One file of an FGIS form. The reader is the caller's, read once.
struct Upload {
  std::string Name;
  http::BodySource* Reader = nullptr;
  std::string ContentType;  // empty: from the name's extension
  int64_t Size = 0;         // 0 or less: unknown
};
using FormFields = std::map<std::string, std::string>;
using FormFiles = std::map<std::string, Upload>;

// The form's exact length, 0 when a file's size is unknown. Validation
// errors of the form surface here, before anything is sent.
Result<int64_t> multipartSize(const std::string& boundary, const FormFields& fields, const FormFiles& files);
// The whole form in memory (files are not allowed here).
Result<std::string> multipartFields(const std::string& boundary, const FormFields& fields);
// The form as a stream: headers, fields and file contents in order; a file
// that ends before or runs past its declared size fails the read.
std::unique_ptr<http::BodySource> multipartStream(const std::string& boundary, const FormFields& fields,
                                                  const FormFiles& files);
// The media type registered for a file name's extension.
std::string mediaTypeByName(std::string_view name);

}  // namespace molvex::pelorin
