#include "archivepull/remote.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "archivepull/messages.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "zip/zip.h"

#ifndef MOLVEX_DEFAULT_DOMAIN
#define MOLVEX_DEFAULT_DOMAIN "molvex.ru"
#endif

namespace molvex::archivepull {

namespace {

const Error ErrResponseStatus("HTTP", ErrorKind::Other);
constexpr int kStatusSlots = 1000;

const std::vector<Error>& statusSentinels() {
  static const std::vector<Error> all = [] {
    std::vector<Error> v;
    v.reserve(kStatusSlots);
    for (int i = 0; i < kStatusSlots; ++i) v.push_back(ErrResponseStatus.withText("HTTP " + std::to_string(i)));
    return v;
  }();
  return all;
}

Error invalid(const char* text) { return Error(text, ErrorKind::Invalid); }

// Reply members: the exact name first, then one that differs only in ASCII
// letter case (as the server's own JSON layer matches them).
const json::Value* member(const json::Object& o, std::string_view key) {
  if (const json::Value* v = o.find(key)) return v;
  for (const auto& [k, v] : o)
    if (equalFoldASCII(k, key)) return &v;
  return nullptr;
}

// Typed members: absent or null leave the default; another type fails.
bool readInt(const json::Object& o, std::string_view key, int64_t& out) {
  const json::Value* v = member(o, key);
  if (v == nullptr || v->isNull()) return true;
  auto n = v->toInt64();
  if (!n) return false;
  out = *n;
  return true;
}

bool readString(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = member(o, key);
  if (v == nullptr || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

bool readBool(const json::Object& o, std::string_view key, bool& out) {
  const json::Value* v = member(o, key);
  if (v == nullptr || v->isNull()) return true;
  if (!v->isBool()) return false;
  out = v->asBool();
  return true;
}

bool readItem(const json::Value& v, ArchiveItem& item) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  const json::Object& o = v.asObject();
  return readInt(o, "id", item.ID) && readInt(o, "version", item.Version) && readString(o, "number", item.Number) &&
         readInt(o, "acknowledgedVersion", item.AcknowledgedVersion) && readString(o, "reason", item.Reason);
}

// Absent or null: nothing; an array of items; anything else fails.
bool readItems(const json::Object& o, std::string_view key, std::vector<ArchiveItem>& out, bool& present) {
  const json::Value* v = member(o, key);
  present = v != nullptr && !v->isNull();
  if (!present) return true;
  if (!v->isArray()) return false;
  for (const json::Value& e : v->asArray()) {
    ArchiveItem item;
    if (!readItem(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// "application/zip" with well-formed parameters, letter case ignored.
bool isZIPMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string type = asciiLower(trimSpace(value.substr(0, semi)));
  if (type != "application/zip") return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi);
  std::set<std::string> seen;
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) return true;
    std::string_view key = takeToken(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i)
        if (rest[i] == '\\') ++i;
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else if (takeToken(rest).empty()) {
      return false;
    }
    if (!seen.insert(asciiLower(key)).second) return false;
  }
}

std::optional<int64_t> declaredLength(const http::Response& head) {
  auto v = head.header("Content-Length");
  if (!v || v->empty() || v->size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string tempFolder() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

}  // namespace

// Streams a 2xx download into a fresh temporary ZIP once its head passed.
class DownloadSink final : public http::BodySink {
 public:
  DownloadSink(TempZIP& file, int64_t limit) : file_(file), limit_(limit) {}

  Result<void> begin(const http::Response& head) override {
    begun = true;
    auto r = prepare(head);
    if (!r) failure = r.error();
    return r;
  }

  Result<void> write(std::string_view data) override {
    auto r = fs::writeAll(file_.fd_, data, file_.path_);
    if (!r) {
      failure = r.error().wrap(msg::kTempWrite);
      return fail(*failure);
    }
    return {};
  }

  Result<void> closeFile() {
    int fd = file_.fd_;
    file_.fd_ = -1;
    if (::close(fd) != 0) return fail(Error::fromErrno(file_.path_, errno).wrap(msg::kTempWrite));
    return {};
  }

  bool begun = false;
  std::optional<Error> failure;

 private:
  Result<void> prepare(const http::Response& head) {
    if (head.status != 200) return fail(responseStatus(head.status));
    auto type = head.header("Content-Type");
    if (!type || !isZIPMediaType(*type)) return fail(invalid(msg::kNotZIP));
    if (auto n = declaredLength(head); n && *n > limit_) return fail(invalid(msg::kZIPTooLarge));
    std::string name = tempFolder() + "/molvex-archive-XXXXXX.zip";
    int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno(msg::kTempCreate, errno));
    file_.fd_ = fd;
    file_.path_ = name;
    return {};
  }

  TempZIP& file_;
  int64_t limit_;
};

TempZIP::~TempZIP() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error responseStatus(int status) {
  int slot = status >= 0 && status < kStatusSlots ? status : 0;
  char buf[128];
  std::snprintf(buf, sizeof buf, status == 401 || status == 403 ? msg::kStatusRefused : msg::kStatusOther, status);
  return statusSentinels()[slot].withText(buf);
}

std::optional<int> responseStatusCode(const Error& err) {
  if (!err.is(ErrResponseStatus)) return std::nullopt;
  const auto& all = statusSentinels();
  for (int i = 0; i < kStatusSlots; ++i)
    if (err.is(all[i])) return i;
  return std::nullopt;
}

bool accessRefused(const Error& err) {
  auto code = responseStatusCode(err);
  return code && (*code == 401 || *code == 403);
}

bool ValidDeviceToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string encodeRequest(const Request& r) {
  json::Object o{{"action", r.Action}};
  if (r.Action == "list") o.set("after", r.After);
  if (r.ID != 0) o.set("id", r.ID);
  if (r.Version != 0) o.set("version", r.Version);
  if (r.DeviceV != 0) o.set("deviceV", r.DeviceV);
  if (!r.ComputerName.empty()) o.set("computerName", r.ComputerName);
  return json::write(o, {.escapeHTML = true});
}

Result<std::string> endpointFor(std::string_view server) {
  auto refuse = [] { return fail(invalid(msg::kNotHTTPS)); };
  std::string address(server);
  if (address.find("://") == std::string::npos) {
    if (address.find_first_of(".:/[]") == std::string::npos && !equalFoldASCII(address, "localhost"))
      address += "." + std::string(MOLVEX_DEFAULT_DOMAIN);
    address = "https://" + address;
  }
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return refuse();
  size_t sep = address.find("://");
  if (!equalFoldASCII(std::string_view(address).substr(0, sep), "https")) return refuse();
  // No query (not even a bare "?") and no fragment.
  if (address.find_first_of("?#") != std::string::npos) return refuse();
  std::string_view rest = std::string_view(address).substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path != "" && path != "/") return refuse();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();

  // The host and port must parse; the authority is kept as written.
  CURLU* u = curl_url();
  if (u == nullptr) return refuse();
  std::string probe = "https://" + std::string(authority) + "/";
  char* host = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, probe.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0';
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok) return refuse();
  return "https://" + std::string(authority) + kEndpointPath;
}

Result<std::shared_ptr<RemoteArchive>> newRemote(std::shared_ptr<const http::Client> transport,
                                                         std::string_view server, std::string_view accessCode,
                                                         const Device& device) {
  std::string_view srv = trimSpace(server);
  std::string_view code = trimSpace(accessCode);
  if (srv.empty()) return fail(invalid(msg::kNoServer));
  if (code.empty() || hasControl(code)) return fail(invalid(msg::kBadAccessCode));
  if (!ValidDeviceToken(device.Token)) return fail(invalid(msg::kNoDevice));
  std::string endpoint = MX_TRY(endpointFor(srv));
  if (!transport) transport = MX_TRY(http::newDefaultClient());
  return std::make_shared<RemoteArchive>(std::move(transport), std::move(endpoint), std::string(code), device);
}

Result<http::Response> RemoteArchive::post(const Context& ctx, const Request& body,
                                                   std::chrono::milliseconds timeout, size_t bodyLimit,
                                                   http::BodySink* sink) const {
  http::Request r;
  r.method = "POST";
  r.url = endpoint_;
  r.headers = {{"Content-Type", "application/json"},
               {"Access-Code", accessCode_},
               {"X-MV-Archive-Device-Token", device_.Token}};
  if (body.Action == "list" && body.After == 0) r.headers.push_back({"X-Molvex-Archive-Total", "1"});
  r.body = encodeRequest(body);
  r.timeout = timeout;
  r.bodyLimit = bodyLimit;
  r.errorBodyLimit = 0;  // a refused reply is closed unread
  r.sink = sink;
  if (sink != nullptr) r.sinkLimit = static_cast<uint64_t>(limits.maxZIPBytes);
  auto resp = http_->send(ctx, r);
  if (!resp) {
    const Error& e = resp.error();
    if (e.is(ErrCanceled) || e.is(ErrDeadlineExceeded)) return fail(e);
    if (auto err = ctx.err()) return fail(*err);
    // The transport's own text is not passed on.
    if (e.is(http::ErrSendFailed) || e.is(http::ErrCertificate)) return fail(Error(msg::kConnect, ErrorKind::IO));
    return fail(Error(msg::kRequestBuild, ErrorKind::Invalid));
  }
  if (resp->status != 200) return fail(responseStatus(resp->status));
  return resp;
}

Result<DeviceReply> RemoteArchive::deviceRequest(const Context& ctx, const Request& body) const {
  http::Response resp = MX_TRY(post(ctx, body, limits.deviceTimeout, kMaxDeviceReplyBytes));
  if (resp.limitReached) return fail(Error(msg::kNotConfirmed, ErrorKind::Invalid));
  return decodeDeviceReply(resp.body);
}

molvex::Result<DeviceReply> decodeDeviceReply(std::string_view body) {
  auto refuse = [] { return fail(Error(msg::kNotConfirmed, ErrorKind::Invalid)); };
  if (body.size() > kMaxDeviceReplyBytes) return refuse();
  auto v = json::parse(body, {.maxBytes = kMaxDeviceReplyBytes});
  if (!v || !(v->isObject() || v->isNull())) return refuse();
  DeviceReply reply;
  if (v->isObject()) {
    const json::Object& o = v->asObject();
    if (!readBool(o, "ok", reply.OK) || !readInt(o, "deviceV", reply.DeviceV) ||
        !readString(o, "receivedAt", reply.ReceivedAt))
      return refuse();
  }
  if (!reply.OK) return refuse();
  return reply;
}

Result<void> RemoteArchive::heartbeat(const Context& ctx) const {
  auto reply = deviceRequest(ctx, {.Action = "heartbeat", .DeviceV = 1, .ComputerName = device_.ComputerName});
  if (!reply) {
    auto code = responseStatusCode(reply.error());
    if (code && (*code == 400 || *code == 404 || *code == 405))
      return fail(reply.error().wrap(msg::kHeartbeatUpgrade));
    if (code && *code == 409) return fail(reply.error().wrap(msg::kHeartbeatOtherDevice));
    return fail(reply.error().wrap(msg::kHeartbeat));
  }
  if (reply->DeviceV != 1 || !parseRFC3339(reply->ReceivedAt)) return fail(invalid(msg::kBadDeviceReply));
  return {};
}

Result<void> RemoteArchive::ack(const Context& ctx, int64_t id, int64_t version) const {
  MX_CHECK(deviceRequest(ctx, {.Action = "ack", .ID = id, .Version = version}));
  return {};
}

Result<void> RemoteArchive::complete(const Context& ctx) const {
  MX_CHECK(deviceRequest(ctx, {.Action = "complete"}));
  return {};
}

Result<ListPage> decodeListPage(std::string_view body, int64_t after) {
  auto bad = [] { return fail(invalid(msg::kBadPage)); };
  auto v = json::parse(body, {.maxBytes = kMaxListBytes});
  if (!v || !v->isObject()) return bad();
  const json::Object& o = v->asObject();
  ListPage page;
  bool hasItems = false, hasUnavailable = false;
  if (!readItems(o, "items", page.Items, hasItems) || !hasItems) return bad();
  if (!readItems(o, "unavailable", page.Unavailable, hasUnavailable)) return bad();
  const json::Value* next = member(o, "next");
  const json::Value* more = member(o, "more");
  if (next == nullptr || next->isNull() || more == nullptr || more->isNull()) return bad();
  auto n = next->toInt64();
  if (!n || !more->isBool()) return bad();
  page.Next = *n;
  page.More = more->asBool();
  if (const json::Value* total = member(o, "total")) page.Total = *total;
  if (page.Next < after || (page.More && page.Next == after)) return bad();

  std::set<int64_t> ids;
  int64_t previous = after;
  for (const ArchiveItem& it : page.Items) {
    if (it.ID <= previous || it.ID > page.Next || it.Version <= 0 || it.Number.empty() ||
        trimSpace(it.Number) != it.Number || hasControl(it.Number))
      return fail(invalid(msg::kBadItem));
    previous = it.ID;
    ids.insert(it.ID);
  }
  for (const ArchiveItem& it : page.Unavailable) {
    if (it.ID <= after || it.ID > page.Next || it.Version < 0 || (it.Version == 0 && it.Reason.empty()) ||
        !ids.insert(it.ID).second)
      return fail(invalid(msg::kBadUnavailable));
  }
  return page;
}

Result<ListPage> RemoteArchive::list(const Context& ctx, int64_t after) const {
  auto resp = post(ctx, {.Action = "list", .After = after}, limits.listTimeout, kMaxListBytes);
  if (!resp) return fail(resp.error().wrap(msg::kListRequest));
  if (resp->limitReached) return fail(invalid(msg::kBadPage));
  return decodeListPage(resp->body, after);
}

Result<RemoteArchive::Download> RemoteArchive::download(const Context& ctx, const ArchiveItem& item) const {
  Download out;
  out.file = std::make_unique<TempZIP>();
  DownloadSink sink(*out.file, limits.maxZIPBytes);
  auto resp = post(ctx, {.Action = "download", .ID = item.ID, .Version = item.Version}, limits.downloadTimeout, 0,
                   &sink);
  if (!resp) {
    if (sink.failure) return fail(*sink.failure);
    const Error& e = resp.error();
    if (!sink.begun || e.is(ErrCanceled) || e.is(ErrDeadlineExceeded) || responseStatusCode(e)) return fail(e);
    // The body broke off after a good head.
    return fail(Error(msg::kConnect, ErrorKind::IO).wrap(msg::kTempWrite));
  }
  if (!sink.begun) MX_CHECK(sink.begin(*resp));  // an empty body
  if (resp->limitReached) return fail(invalid(msg::kZIPTooLarge));
  MX_CHECK(sink.closeFile());
  out.sourceID = MX_TRY(checkIdentity(out.file->path(), item));
  return out;
}

Result<int64_t> checkIdentity(const std::string& zipPath, const ArchiveItem& item) {
  auto reader = zip::Reader::openFile(zipPath);
  if (!reader) return fail(Error(msg::kBrokenZIP, ErrorKind::Corrupt));
  const zip::Entry* manifest = nullptr;
  for (const zip::Entry& e : reader->entries()) {
    if (e.name != "manifest.json") continue;
    if (manifest != nullptr || e.type() != zip::EntryType::Regular || e.uncompressedSize > kMaxManifestBytes)
      return fail(invalid(msg::kBadManifest));
    manifest = &e;
  }
  if (manifest == nullptr) return fail(invalid(msg::kNoManifest));
  auto entry = reader->open(*manifest);
  if (!entry) return fail(Error(msg::kManifestOpen, ErrorKind::Corrupt));
  auto text = entry->readAll(kMaxManifestBytes);
  if (!text) return fail(Error(msg::kManifestRead, ErrorKind::Corrupt));
  auto v = json::parse(*text, {.maxBytes = kMaxManifestBytes});
  if (!v || !(v->isObject() || v->isNull())) return fail(Error(msg::kManifestRead, ErrorKind::Corrupt));
  std::string number;
  int64_t version = 0;
  std::optional<int64_t> source;
  if (v->isObject()) {
    const json::Object& o = v->asObject();
    int64_t id = 0;
    const json::Value* sid = member(o, "sourceId");
    if (!readString(o, "number", number) || !readInt(o, "version", version) || !readInt(o, "sourceId", id))
      return fail(Error(msg::kManifestRead, ErrorKind::Corrupt));
    if (sid != nullptr && !sid->isNull()) source = id;
  }
  if (number != item.Number || version != item.Version) return fail(invalid(msg::kIdentityMismatch));
  if (source && *source != item.ID) return fail(invalid(msg::kSourceMismatch));
  return source.value_or(0);
}

}  // namespace molvex::archivepull
