/*
 * Builds HTTP clients, joins API routes to a base address and encodes multipart forms. For a form,
 * plan checks the uploads and lays out an ordered list of pieces, which multipartSize adds up,
 * multipartFields joins in memory and MultipartSource copies out one by one. A size fits a stream
 * only when both calls get the same boundary, fields and files. The pieces point at the caller's
 * Upload entries, so the files map must outlive the stream.
 */
#include "pelorin/wire/transport.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/fs/fs.h"
#include "base/text.h"
#include "pelorin/wire/messages.h"
#include "base/url.h"

namespace molvex::pelorin {

namespace {

constexpr size_t kCAFileLimit = 16 << 20;

// Compares whole segments between slashes: ".." is found in "a/../b" but not in "a..b".
bool hasSegment(std::string_view path, std::string_view seg) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == seg) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

Error httpError(int status) { return http::statusError(status, msg::kHTTPStatus); }

std::optional<int> httpStatus(const Error& err) { return http::statusOf(err); }

bool loopbackHost(std::string_view host) { return equalFoldASCII(host, "localhost") || url::isLoopbackIP(host); }

// An empty Proxy gives an empty optional, which lets newBridgeClient turn to the environment's
// proxy; a malformed one is an error, so a bad setting does not quietly fall back to that.
Result<std::optional<http::ProxyOptions>> configureBridgeProxy(const TransportOptions& config) {
  if (config.Proxy.empty()) return std::optional<http::ProxyOptions>{};
  auto u = url::parse(config.Proxy);
  if (!u || u->hostname().empty() || (u->path != "" && u->path != "/") || !u->rawQuery.empty() || u->forceQuery ||
      u->hasFragment)
    return fail(msg::kBadProxy, ErrorKind::Invalid);
  const std::string& s = u->scheme;
  if (s != "http" && s != "https" && s != "socks5" && s != "socks5h")
    return fail(msg::kProxyScheme, ErrorKind::Invalid);
  std::string host = u->host;
  if (u->port().empty()) {
    // A host written as "proxy:" has an empty port, so the bare colon goes before the default is
    // added: "http" gives "proxy:80", "https" gives "proxy:443" and both SOCKS schemes give
    // "proxy:1080".
    if (!host.empty() && host.back() == ':') host.pop_back();
    host += s == "http" ? ":80" : s == "https" ? ":443" : ":1080";
  }
  http::ProxyOptions p;
  p.url = (s == "socks5h" ? std::string("socks5") : s) + "://" + host;
  p.username = u->user;
  p.password = u->password;
  return std::optional<http::ProxyOptions>(std::move(p));
}

Result<HTTPClient> newBridgeClient(const TransportOptions& config) {
  http::ClientOptions o;
  if (!config.CAFile.empty()) {
    auto pem = fs::readFile(config.CAFile, {.maxBytes = kCAFileLimit});
    if (!pem) return fail(pem.error().withText(msg::kCAFileRead));
    o.extraRootsPEM = std::move(*pem);
  }
  o.proxy = MX_TRY(configureBridgeProxy(config));
  // A fixed proxy wins: the environment is consulted only when none is set and the configuration
  // does not forbid it.
  o.environmentProxy = !o.proxy && !config.DisableProxyFromEnvironment;
  auto c = http::Client::create(std::move(o));
  if (!c) return fail(c.error());
  return HTTPClient(std::move(*c));
}

Result<HTTPClient> newDefaultClient() {
  auto c = http::newDefaultClient();
  if (!c) return fail(c.error());
  return HTTPClient(std::move(*c));
}

// Checks both parts, then joins them as text. With a base path of "/api//" and the route
// "/v1/x?y=1", the route loses its slash, the base is cut to "/api" and gets one slash back, and
// the result ends in "/api/v1/x?y=1".
Result<std::string> endpoint(std::string_view base, std::string_view route) {
  if (route.starts_with("//")) return fail(msg::kRouteNotRelative, ErrorKind::Invalid);
  if (route.starts_with("/")) route.remove_prefix(1);
  auto r = url::parse(route);
  // The route must stay below the base: a scheme or host would point elsewhere, and a ".." segment
  // could climb out. An empty path, as from the route "/", is refused too.
  if (!r || !r->scheme.empty() || !r->host.empty() || r->hasFragment || r->path.empty() || r->path[0] == '/' ||
      r->path.find('\\') != std::string::npos || hasSegment(r->path, ".") || hasSegment(r->path, ".."))
    return fail(msg::kBadRoute, ErrorKind::Invalid);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto b = url::parse(std::string(base) + "/");
  if (!b || b->hostname().empty() || b->hasUser || !b->opaque.empty() || !b->rawQuery.empty() || b->forceQuery ||
      b->hasFragment || !(b->scheme == "https" || (b->scheme == "http" && loopbackHost(b->hostname()))))
    return fail(msg::kBadBase, ErrorKind::Invalid);
  std::string out = b->scheme + "://" + b->host + b->escapedPath() + r->escapedPath();
  if (!r->rawQuery.empty() || r->forceQuery) out += "?" + r->rawQuery;
  return out;
}

// ------------------------------------------------------------------ forms

namespace {

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// type "/" subtype *(";" attribute "=" (token | quoted-string)).
bool validMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view full = trimSpace(v.substr(0, semi));
  size_t slash = full.find('/');
  if (slash == std::string_view::npos || !isToken(full.substr(0, slash)) || !isToken(full.substr(slash + 1)))
    return false;
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i == v.size()) return true;  // a trailing ";" is tolerated
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos || !isToken(trimSpace(v.substr(i, eq - i)))) return false;
    size_t j = eq + 1;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. If the text stops right after the backslash, j runs past the size and the check
        // below refuses it.
        if (v[j] == '\\') ++j;
        ++j;
      }
      if (j >= v.size()) return false;
      ++j;
      // The search starts after the closing quote, so in charset="a;b" the inner ";" does not
      // split the parameter; only white space may stand before the next one.
      semi = v.find(';', j);
      if (!trimSpace(v.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)).empty())
        return false;
    } else {
      semi = v.find(';', j);
      if (!isToken(trimSpace(v.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j))))
        return false;
    }
  }
  return true;
}

// Media-type parameters: a token as it is, other ASCII quoted, anything
// else in the RFC 2231 form "name*=utf-8''%XX".
std::string formatParam(std::string_view name, std::string_view value) {
  bool ascii = true;
  // Control characters clear ascii as well, so a line break in a value goes to the encoded form
  // instead of splitting the header.
  for (unsigned char c : value) ascii = ascii && c < 0x80 && c >= 0x20 && c != 0x7F;
  if (isToken(value)) return std::string("; ") + std::string(name) + "=" + std::string(value);
  if (ascii) {
    std::string out = std::string("; ") + std::string(name) + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  // Token characters but "*", "'" and "%" stay.
  return std::string("; ") + std::string(name) + "*=utf-8''" + url::percentEscape(value, "!#$&+-.^_`{|}~");
}

std::string fieldHeader(const std::string& boundary, bool first, std::string_view name) {
  // The line break before a boundary belongs to the delimiter, not to the data of the preceding
  // part, so the first part goes without it.
  std::string h = first ? "" : "\r\n";
  h += "--" + boundary + "\r\nContent-Disposition: form-data" + formatParam("name", name) + "\r\n\r\n";
  return h;
}

Result<std::string> fileHeader(const std::string& boundary, bool first, const std::string& field, const Upload& u) {
  if (u.Reader == nullptr || u.Name.empty() || field.find_first_of("\r\n") != std::string::npos ||
      u.Name.find_first_of("\r\n") != std::string::npos)
    return fail(msg::kUploadName, ErrorKind::Invalid);
  std::string type = u.ContentType;
  if (!type.empty()) {
    if (type.find_first_of("\r\n") != std::string::npos || !validMediaType(type))
      return fail(msg::kUploadType, ErrorKind::Invalid);
  } else {
    type = mediaTypeByName(u.Name);
  }
  std::string h = first ? "" : "\r\n";
  h += "--" + boundary + "\r\nContent-Disposition: form-data" + formatParam("filename", u.Name) +
       formatParam("name", field) + "\r\nContent-Type: " + type + "\r\n\r\n";
  return h;
}

std::string closing(const std::string& boundary, bool) { return "\r\n--" + boundary + "--\r\n"; }

// The form as a sequence of pieces: fixed bytes, or a file to copy.
struct Piece {
  std::string bytes;
  const Upload* file = nullptr;
};

// Fields come before files, each group in the order of its map, and each file gives two pieces:
// its header, then its contents. The first invalid upload ends the plan with its error.
Result<std::vector<Piece>> plan(const std::string& boundary, const FormFields& fields, const FormFiles& files) {
  std::vector<Piece> out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    out.push_back({fieldHeader(boundary, first, name) + value});
    first = false;
  }
  for (const auto& [name, upload] : files) {
    out.push_back({MX_TRY(fileHeader(boundary, first, name, upload))});
    out.push_back({"", &upload});
    first = false;
  }
  out.push_back({closing(boundary, first)});
  return out;
}

// Walks the pieces with a cursor: index_ is the current piece, offset_ counts the bytes sent of a
// fixed piece and copied_ those of a sized file. One read takes data from a single piece, so a
// count below n is normal and does not mean the end.
class MultipartSource final : public http::BodySource {
 public:
  explicit MultipartSource(Result<std::vector<Piece>> pieces) : pieces_(std::move(pieces)) {}

  Result<size_t> read(char* buf, size_t n) override {
    // multipartStream cannot return an error itself, so a failed plan comes out here, on each
    // read.
    if (!pieces_) return fail(pieces_.error());
    while (index_ < pieces_->size()) {
      Piece& p = (*pieces_)[index_];
      if (p.file == nullptr) {
        if (offset_ < p.bytes.size()) {
          size_t k = std::min(n, p.bytes.size() - offset_);
          std::memcpy(buf, p.bytes.data() + offset_, k);
          offset_ += k;
          return k;
        }
        next();
        continue;
      }
      const Upload& u = *p.file;
      if (u.Size <= 0) {
        size_t k = MX_TRY(u.Reader->read(buf, n));
        if (k > 0) return k;
        next();
        continue;
      }
      uint64_t left = static_cast<uint64_t>(u.Size) - copied_;
      if (left > 0) {
        // The request is capped at what the size still allows: for Size 10 and an 8-byte buffer, a
        // reader that fills each request is asked for 8, then 2, then the one-byte probe below.
        size_t k = MX_TRY(u.Reader->read(buf, static_cast<size_t>(std::min<uint64_t>(n, left))));
        // An end with bytes still owed must fail, because a length from multipartSize has already
        // counted them.
        if (k == 0) return fail(msg::kUploadShort, ErrorKind::IO);
        copied_ += k;
        return k;
      }
      char extra;
      // The declared size is used up, but only a further read shows whether the file holds more; 0
      // moves on to the next piece.
      size_t k = MX_TRY(u.Reader->read(&extra, 1));
      if (k > 0) return fail(msg::kUploadSize, ErrorKind::Invalid);
      next();
    }
    return size_t{0};
  }

 private:
  void next() {
    ++index_;
    offset_ = 0;
    copied_ = 0;
  }
  Result<std::vector<Piece>> pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
  uint64_t copied_ = 0;
};

}  // namespace

// Takes the text from the last dot after the last slash and ignores case: dir.v1/scan.PDF gives
// .pdf, while a.tar.gz gives .gz, which is not in the table and falls to the default.
std::string mediaTypeByName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = asciiLower(last.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
      {".sig", "application/pgp-signature"},
      {".p7s", "application/pkcs7-signature"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

// The plan is built even when the answer will be 0, since building it is what checks the uploads;
// no reader is touched.
Result<int64_t> multipartSize(const std::string& boundary, const FormFields& fields, const FormFiles& files) {
  auto pieces = MX_TRY(plan(boundary, fields, files));
  // One file of unknown size makes the whole length unknown. Past this loop each Size is above
  // zero, which the overflow test below relies on: max - add cannot wrap.
  for (const auto& [name, u] : files)
    if (u.Size <= 0) return int64_t{0};
  int64_t total = 0;
  const int64_t max = std::numeric_limits<int64_t>::max();
  for (const auto& p : pieces) {
    int64_t add = p.file != nullptr ? p.file->Size : static_cast<int64_t>(p.bytes.size());
    if (total > max - add) return fail(msg::kFormTooLarge, ErrorKind::Invalid);
    total += add;
  }
  return total;
}

Result<std::string> multipartFields(const std::string& boundary, const FormFields& fields) {
  auto pieces = plan(boundary, fields, {});
  if (!pieces) return fail(pieces.error().withText(msg::kFormFields));
  std::string out;
  for (const auto& p : *pieces) out += p.bytes;
  return out;
}

std::unique_ptr<http::BodySource> multipartStream(const std::string& boundary, const FormFields& fields,
                                                  const FormFiles& files) {
  return std::make_unique<MultipartSource>(plan(boundary, fields, files));
}

}  // namespace molvex::pelorin
