/*
 * Carries each archive action as an HTTPS POST to one route and refuses replies that do not fit.
 * newRemote checks the settings and builds the client; every action then goes through post, which
 * adds the credentials and turns transport failures and statuses other than 200 into errors.
 * Device replies and register pages are held in memory under a byte limit and decoded through
 * field tables. A download streams through DownloadSink into the caller's target, which must be
 * closed before its manifest is compared with the register item. The methods keep no state between
 * calls, so the cursor and the choice of what to acknowledge belong to the caller.
 */
#include "archivepull/remote.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "archivepull/messages.h"
#include "base/json_fields.h"
#include "base/server_domain.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/http/status.h"
#include "zip/zip.h"

namespace molvex::archivepull {

namespace {

Error invalid(const char* text) { return Error(text, ErrorKind::Invalid); }

// Replies as the server's own JSON layer reads them: a member by its exact
// name first, then one that differs only in ASCII letter case; absent or
// null members leave the default; another type refuses the reply (the
// caller gives the sentence).
json::Policy replyPolicy() {
  // The three decoding callers drop the error made here and return their own, so a manifest of the
  // wrong shape is reported as a manifest failure, not as a bad page.
  return json::Policy{
      .match = json::KeyMatch::ExactThenFold,
      .strict = false,
      .nullRecord = true,
      .notObject = [] { return invalid(msg::kBadPage); },
      .mismatch = [](std::string_view, json::Expect) { return invalid(msg::kBadPage); },
      .context = {},
  };
}

// Serves both lists of a page. A missing "acknowledgedVersion" stays 0, which is below any valid
// item version, so the run acknowledges the package again.
const json::Fields<ArchiveItem>& itemFields() {
  static const json::Fields<ArchiveItem> fields = json::Fields<ArchiveItem>(replyPolicy())
                                                      .field("id", &ArchiveItem::ID)
                                                      .field("version", &ArchiveItem::Version)
                                                      .field("number", &ArchiveItem::Number)
                                                      .field("acknowledgedVersion", &ArchiveItem::AcknowledgedVersion)
                                                      .field("reason", &ArchiveItem::Reason);
  return fields;
}

// A register page: "items", "next" and "more" must be there; "total" is
// kept as sent, null included.
const json::Fields<ListPage>& pageFields() {
  // Without the required marks a reply lacking "items" or "more" would pass for an empty last
  // page, and the pull would end as if it had seen everything. A missing "unavailable" just means
  // an empty list.
  static const json::Fields<ListPage> fields =
      json::Fields<ListPage>(replyPolicy())
          .field("items", &ListPage::Items, itemFields(), {.required = true})
          .field("unavailable", &ListPage::Unavailable, itemFields())
          .field("next", &ListPage::Next, {.required = true})
          .field("more", &ListPage::More, {.required = true})
          .custom("total",
                  [](const json::Value& v, ListPage& page, const json::Fields<ListPage>::ReadContext&) -> Result<void> {
                    // Stored unconverted so that an odd total does not refuse the page; the
                    // progress code tries toInt64 and does without a total when that fails.
                    page.Total = v;
                    return {};
                  },
                  {});
  return fields;
}

// Only heartbeat looks at "deviceV" and "receivedAt"; for the other device actions "ok" is enough.
const json::Fields<DeviceReply>& deviceReplyFields() {
  static const json::Fields<DeviceReply> fields = json::Fields<DeviceReply>(replyPolicy())
                                                      .field("ok", &DeviceReply::OK)
                                                      .field("deviceV", &DeviceReply::DeviceV)
                                                      .field("receivedAt", &DeviceReply::ReceivedAt);
  return fields;
}

// What a package's manifest says about itself.
struct ManifestIdentity {
  std::string Number;
  int64_t Version = 0;
  // Unset means the manifest names no source and the id check is skipped; a written 0 is compared
  // like any other value.
  std::optional<int64_t> SourceID;
};

const json::Fields<ManifestIdentity>& identityFields() {
  static const json::Fields<ManifestIdentity> fields = json::Fields<ManifestIdentity>(replyPolicy())
                                                           .field("number", &ManifestIdentity::Number)
                                                           .field("version", &ManifestIdentity::Version)
                                                           .field("sourceId", &ManifestIdentity::SourceID);
  return fields;
}

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Cuts the longest run of token characters off the front of s. From "charset=utf-8" it returns
// "charset" and leaves "=utf-8"; an empty result leaves s unchanged.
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
  // Each round consumes one ";key=value". "application/zip; a=1; b=2" passes after two rounds,
  // while "application/zip; a=1 b=2" fails because only a semicolon or the end may follow a value.
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    skipSpace(rest);
    // A trailing semicolon with nothing after it is accepted.
    if (rest.empty()) return true;
    std::string_view key = takeToken(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      // Starts past the opening quote, and a backslash takes the next character with it, so an
      // escaped quote does not end the value.
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i)
        if (rest[i] == '\\') ++i;
      // No closing quote was found. The index can pass the end when the last character is a
      // backslash, hence the comparison with >=.
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else if (takeToken(rest).empty()) {
      return false;
    }
    // Keys are compared in lower case, so "a=1; A=2" counts as a duplicate and refuses the type.
    if (!seen.insert(asciiLower(key)).second) return false;
  }
}

// Eighteen digits always fit in int64_t, so the sum below cannot overflow. Anything longer or not
// purely digits counts as undeclared, not as an error; the transport's sink limit still bounds the
// body.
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

}  // namespace

// Streams a 2xx download into its target once its head passed.
class DownloadSink final : public http::BodySink {
 public:
  // The target is held by reference and must outlive the sink.
  DownloadSink(DownloadTarget& target, int64_t limit) : target_(target), limit_(limit) {}

  // Must succeed before write, since prepare opens the target. The error is also kept in failure,
  // because post replaces most errors of an exchange with general sentences.
  Result<void> begin(const http::Response& head) override {
    begun = true;
    auto r = prepare(head);
    if (!r) failure = r.error();
    return r;
  }

  Result<void> write(std::string_view data) override {
    auto r = target_.write(data);
    if (!r) {
      failure = r.error().wrap(msg::kTempWrite);
      return fail(*failure);
    }
    return {};
  }

  // Called by downloadInto after the exchange has ended, so its error is returned directly and
  // need not be kept in failure.
  Result<void> closeFile() {
    if (auto r = target_.close(); !r) return fail(r.error().wrap(msg::kTempWrite));
    return {};
  }

  // Set even when the head is refused: it says that begin ran, not that the target is open.
  bool begun = false;
  std::optional<Error> failure;

 private:
  // Status, type and declared length are checked before open, so a refused reply creates no file.
  // A reply without a usable length passes here and is bounded while it streams.
  Result<void> prepare(const http::Response& head) {
    if (head.status != 200) return fail(responseStatus(head.status));
    auto type = head.header("Content-Type");
    if (!type || !isZIPMediaType(*type)) return fail(invalid(msg::kNotZIP));
    if (auto n = declaredLength(head); n && *n > limit_) return fail(invalid(msg::kZIPTooLarge));
    if (auto opened = target_.open(); !opened) return fail(opened.error().wrap(msg::kTempCreate));
    return {};
  }

  DownloadTarget& target_;
  int64_t limit_;
};

// The status travels inside the error, so responseStatusCode can still read it after callers have
// wrapped the error in their own text.
Error responseStatus(int status) {
  return http::statusError(status, status == 401 || status == 403 ? msg::kStatusRefused : msg::kStatusOther);
}

std::optional<int> responseStatusCode(const Error& err) { return http::statusOf(err); }

// False for errors that carry no status, such as a lost connection; the run then records a problem
// for that package and goes on.
bool accessRefused(const Error& err) {
  auto code = responseStatusCode(err);
  return code && (*code == 401 || *code == 403);
}

// "after" is sent even at 0, which asks for the first page. An ack for id 7, version 2 carries
// only "action", "id" and "version".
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
  auto authority = httpsServerAuthority(server);
  if (!authority) return fail(invalid(msg::kNotHTTPS));
  // The address is rebuilt from the parsed authority and the fixed path rather than by appending
  // to the configured text.
  return "https://" + authority->originKey() + kEndpointPath;
}

Result<std::shared_ptr<RemoteArchive>> newRemote(std::shared_ptr<const http::Client> transport, std::string_view server,
                                                 std::string_view accessCode, const Device& device) {
  std::string_view srv = trimSpace(server);
  std::string_view code = trimSpace(accessCode);
  if (srv.empty()) return fail(invalid(msg::kNoServer));
  // The code becomes a header value, where a control character such as a line break cannot stand.
  // The trimmed form is the one stored and sent.
  if (code.empty() || hasControl(code)) return fail(invalid(msg::kBadAccessCode));
  if (!validDeviceToken(device.Token)) return fail(invalid(msg::kNoDevice));
  std::string endpoint = MX_TRY(endpointFor(srv));
  // Made only after the settings have passed, so a bad setting is reported before any transport
  // trouble.
  if (!transport) transport = MX_TRY(http::newDefaultClient());
  return std::make_shared<RemoteArchive>(std::move(transport), std::move(endpoint), std::string(code), device);
}

// Without a sink the body is returned in the response under bodyLimit; with one it goes to the
// sink under maxZIPBytes. Reaching a limit is not an error here: callers must check limitReached
// before using the body.
Result<http::Response> RemoteArchive::post(const Context& ctx, const Request& body, std::chrono::milliseconds timeout,
                                           size_t bodyLimit, http::BodySink* sink) const {
  http::Request r;
  r.method = "POST";
  r.url = endpoint_;
  r.headers = {
      {"Content-Type", "application/json"}, {"Access-Code", accessCode_}, {"X-MV-Archive-Device-Token", device_.Token}};
  // The total is asked for only with the first page, the one page from which the progress code
  // takes it.
  if (body.Action == "list" && body.After == 0) r.headers.push_back({"X-Molvex-Archive-Total", "1"});
  r.body = encodeRequest(body);
  r.repeatable = body.Repeatable;
  r.timeout = timeout;
  r.bodyLimit = bodyLimit;
  r.errorBodyLimit = 0;  // a refused reply is closed unread
  r.sink = sink;
  if (sink != nullptr) r.sinkLimit = static_cast<uint64_t>(limits.maxZIPBytes);
  auto resp = http_->send(ctx, r);
  if (!resp) {
    const Error& e = resp.error();
    // Passed on unchanged so that callers can still recognise a cancellation or a timeout.
    if (e.is(ErrCanceled) || e.is(ErrDeadlineExceeded)) return fail(e);
    // The transport may report a plain failure when the context ended underneath it; the context's
    // own error then says why.
    if (auto err = ctx.err()) return fail(*err);
    // The transport's own text is not passed on.
    if (e.is(http::ErrSendFailed) || e.is(http::ErrCertificate)) return fail(Error(msg::kConnect, ErrorKind::IO));
    // Any other error gets this sentence whatever its source, which is why downloadInto looks at
    // the sink's own failure first.
    return fail(Error(msg::kRequestBuild, ErrorKind::Invalid));
  }
  if (resp->status != 200) return fail(responseStatus(resp->status));
  return resp;
}

Result<DeviceReply> RemoteArchive::deviceRequest(const Context& ctx, const Request& body) const {
  http::Response resp = MX_TRY(post(ctx, body, limits.deviceTimeout, kMaxDeviceReplyBytes));
  // A body cut at the limit is refused before parsing.
  if (resp.limitReached) return fail(Error(msg::kNotConfirmed, ErrorKind::Invalid));
  return decodeDeviceReply(resp.body);
}

Result<DeviceReply> decodeDeviceReply(std::string_view body) {
  auto refuse = [] { return fail(Error(msg::kNotConfirmed, ErrorKind::Invalid)); };
  if (body.size() > kMaxDeviceReplyBytes) return refuse();
  auto v = json::parse(body, {.maxBytes = kMaxDeviceReplyBytes});
  // Null passes this check but decodes to a reply whose OK is false, so it is refused below with
  // the same sentence.
  if (!v || !(v->isObject() || v->isNull())) return refuse();
  auto reply = deviceReplyFields().decode(*v);
  if (!reply || !reply->OK) return refuse();
  return *reply;
}

Result<void> RemoteArchive::heartbeat(const Context& ctx) const {
  // Repeatable: a second one finds the binding the first made or confirmed.
  auto reply = deviceRequest(
      ctx, {.Action = "heartbeat", .DeviceV = 1, .ComputerName = device_.ComputerName, .Repeatable = true});
  if (!reply) {
    // Wrapping chooses the sentence but keeps the status: keepContact reads it again and cancels
    // the pull on 401, 403 or 409.
    auto code = responseStatusCode(reply.error());
    if (code && (*code == 400 || *code == 404 || *code == 405)) return fail(reply.error().wrap(msg::kHeartbeatUpgrade));
    if (code && *code == 409) return fail(reply.error().wrap(msg::kHeartbeatOtherDevice));
    return fail(reply.error().wrap(msg::kHeartbeat));
  }
  // A confirmed reply must also echo device version 1 and hold a parsable time. This error has no
  // status, so it ends a run at the first heartbeat but does not cancel a pull already under way.
  if (reply->DeviceV != 1 || !parseRFC3339(reply->ReceivedAt)) return fail(invalid(msg::kBadDeviceReply));
  return {};
}

// Does not check that the package is held; Puller::commit calls it only for packages whose state
// is accepted.
Result<void> RemoteArchive::ack(const Context& ctx, int64_t id, int64_t version) const {
  // Repeatable: the server keeps per id the acknowledged version, which the
  // same ack again leaves as it is.
  MX_CHECK(deviceRequest(ctx, {.Action = "ack", .ID = id, .Version = version, .Repeatable = true}));
  return {};
}

// The run sends this only when the pull ended without an error and no package failed.
Result<void> RemoteArchive::complete(const Context& ctx) const {
  MX_CHECK(deviceRequest(ctx, {.Action = "complete", .Repeatable = true}));  // carries nothing a repeat changes
  return {};
}

Result<ListPage> decodeListPage(std::string_view body, int64_t after) {
  auto bad = [] { return fail(invalid(msg::kBadPage)); };
  auto v = json::parse(body, {.maxBytes = kMaxListBytes});
  if (!v || !v->isObject()) return bad();
  auto decoded = pageFields().decode(*v);
  if (!decoded) return bad();
  ListPage page = std::move(*decoded);
  // The cursor may not go back, and must advance when more pages follow, or the page loop would
  // ask for the same page forever. With after 10, next 10 is accepted only if "more" is false.
  if (page.Next < after || (page.More && page.Next == after)) return bad();

  std::set<int64_t> ids;
  // Starting from the cursor makes one comparison enforce both rules: ids lie past the cursor and
  // strictly ascend. After 10, ids 11 and 14 with next 14 pass; 11 and 11 do not.
  int64_t previous = after;
  for (const ArchiveItem& it : page.Items) {
    if (it.ID <= previous || it.ID > page.Next || it.Version <= 0 || it.Number.empty() ||
        trimSpace(it.Number) != it.Number || hasControl(it.Number))
      return fail(invalid(msg::kBadItem));
    previous = it.ID;
    ids.insert(it.ID);
  }
  // These entries may come in any order, but within the page's range and without repeating an id
  // from either list. Version 0 is allowed only with a reason.
  for (const ArchiveItem& it : page.Unavailable) {
    if (it.ID <= after || it.ID > page.Next || it.Version < 0 || (it.Version == 0 && it.Reason.empty()) ||
        !ids.insert(it.ID).second)
      return fail(invalid(msg::kBadUnavailable));
  }
  return page;
}

// The limit is checked before decoding, so a cut page is refused as a bad one. Wrapping a failed
// request keeps its status readable for accessRefused.
Result<ListPage> RemoteArchive::list(const Context& ctx, int64_t after) const {
  // Reads.
  auto resp = post(ctx, {.Action = "list", .After = after, .Repeatable = true}, limits.listTimeout, kMaxListBytes);
  if (!resp) return fail(resp.error().wrap(msg::kListRequest));
  if (resp->limitReached) return fail(invalid(msg::kBadPage));
  return decodeListPage(resp->body, after);
}

Result<int64_t> RemoteArchive::downloadInto(const Context& ctx, const ArchiveItem& item, DownloadTarget& target) const {
  DownloadSink sink(target, limits.maxZIPBytes);
  // Reads; a repeat sent by the transport comes before any byte of the
  // answer reached the sink.
  auto resp = post(ctx, {.Action = "download", .ID = item.ID, .Version = item.Version, .Repeatable = true},
                   limits.downloadTimeout, 0, &sink);
  if (!resp) {
    // The sink knows the precise cause, such as a wrong type or a failed write, where the error
    // from post may be only general.
    if (sink.failure) return fail(*sink.failure);
    const Error& e = resp.error();
    // These errors already say what happened: no reply was begun, the context ended, or the server
    // gave a status.
    if (!sink.begun || e.is(ErrCanceled) || e.is(ErrDeadlineExceeded) || responseStatusCode(e)) return fail(e);
    // The body broke off after a good head.
    return fail(Error(msg::kConnect, ErrorKind::IO).wrap(msg::kTempWrite));
  }
  // With no body bytes the sink may not have been started. Running begin here applies the head
  // checks and opens the target, which close and path rely on; the empty file is then left to the
  // identity check.
  if (!sink.begun) MX_CHECK(sink.begin(*resp));  // an empty body
  if (resp->limitReached) return fail(invalid(msg::kZIPTooLarge));
  // The target must be closed before its path is opened for reading.
  MX_CHECK(sink.closeFile());
  return checkIdentity(target.path(), item);
}

Result<int64_t> checkIdentity(const std::string& zipPath, const ArchiveItem& item) {
  auto reader = zip::Reader::openFile(zipPath);
  if (!reader) return fail(Error(msg::kBrokenZIP, ErrorKind::Corrupt));
  // Points into the reader's entries, so the reader must stay alive until the manifest has been
  // read.
  const zip::Entry* manifest = nullptr;
  for (const zip::Entry& e : reader->entries()) {
    if (e.name != "manifest.json") continue;
    // A second "manifest.json" refuses the package, so it cannot be unclear which one was
    // compared.
    if (manifest != nullptr || e.type() != zip::EntryType::Regular || e.uncompressedSize > kMaxManifestBytes)
      return fail(invalid(msg::kBadManifest));
    manifest = &e;
  }
  if (manifest == nullptr) return fail(invalid(msg::kNoManifest));
  auto entry = reader->open(*manifest);
  if (!entry) return fail(Error(msg::kManifestOpen, ErrorKind::Corrupt));
  // The limit applies again to the bytes actually unpacked, as the size checked above is only the
  // declared one.
  auto text = entry->readAll(kMaxManifestBytes);
  if (!text) return fail(Error(msg::kManifestRead, ErrorKind::Corrupt));
  auto v = json::parse(*text, {.maxBytes = kMaxManifestBytes});
  if (!v || !(v->isObject() || v->isNull())) return fail(Error(msg::kManifestRead, ErrorKind::Corrupt));
  auto identity = identityFields().decode(*v);
  if (!identity) return fail(Error(msg::kManifestRead, ErrorKind::Corrupt));
  const std::string& number = identity->Number;
  const int64_t version = identity->Version;
  const std::optional<int64_t>& source = identity->SourceID;
  // Missing members leave an empty number and version 0, which no item accepted by decodeListPage
  // can match, so a null or empty manifest ends here.
  if (number != item.Number || version != item.Version) return fail(invalid(msg::kIdentityMismatch));
  if (source && *source != item.ID) return fail(invalid(msg::kSourceMismatch));
  // A result of 0 makes the caller key the package by number and version instead of by source id.
  return source.value_or(0);
}

}  // namespace molvex::archivepull
