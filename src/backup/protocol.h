// The "Rendix Sync" version 2 protocol client: the one endpoint of a
// server address, every action as a JSON POST with the access code, the
// reply checks, the receipts that bind replies to the session, the
// protocol encoding and digest both sides compare, the list wait, the
// keep-alive and the closing action.
//
// A SyncClient belongs to one run or connection check. Its members do not
// change after the session is set, so the keep-alive task may call it
// while the run's main line does; the HTTP client is shared safely.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http/http.h"

namespace molvex::backup {

inline constexpr const char* kEndpointPath = "/api/system/sys/backup";
inline constexpr size_t kMaxReplyBytes = 8'388'608;

struct FileItem {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const FileItem&) const = default;
};

// A SHA-256 digest as its 32 bytes.
using FileDigest = std::array<uint8_t, 32>;

struct ManifestFile {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sha256;
};

// The body of every action; members left out as the protocol says.
struct SyncRequest {
  std::string action;
  std::string sid;
  int64_t syncV = 0;
  bool forceFreshDump = false;
  std::optional<int64_t> batches;
  std::optional<int64_t> files;
  std::string digest;
  int64_t pack = 0;
  std::vector<FileItem> items;
  std::string manifestHash;
  std::string clientResult;
};

struct Receipt {
  std::optional<bool> ok;
  int64_t syncV = 0;
  std::string sid;
  // ok true, version 2 and the given session, byte for byte.
  bool matches(std::string_view session) const;
};

struct ListReceipt : Receipt {
  bool fileHashes = false;
  std::string forceFreshDump;  // the member's JSON text, empty when absent
};

struct ListState {
  std::optional<bool> finish;
  std::optional<DatabaseBackup> databaseBackup;
};

struct HashesReply : Receipt {
  std::vector<ManifestFile> files;
};

struct PlanReply : Receipt {
  std::string digest;
  std::optional<int64_t> batches;
  std::optional<int64_t> files;
};

struct PackReceipt : Receipt {
  int64_t pack = 0;
  std::string manifestHash;
  std::vector<ManifestFile> files;
};

struct FinishReceipt : Receipt {
  std::string status;
  std::optional<int64_t> verifiedBatches;
  std::optional<int64_t> verifiedFiles;
  std::optional<DatabaseBackup> databaseBackup;
};

// The endpoint origin of a server address ("https://host[:port]").
[[nodiscard]] Result<std::string> parseServer(std::string_view server);

// The body as the request encoder writes it.
std::string encodeRequest(const SyncRequest& r);
json::Value toJSON(const FileItem& f);
json::Value toJSON(const ManifestFile& f);
// An item as toJSON writes it; any other shape fails.
[[nodiscard]] Result<FileItem> fileItemFromJSON(const json::Value& v);
// 64 lower-case hex digits.
bool sha256Name(std::string_view s);

// The protocol encoding of a value and its SHA-256 in lower-case hex.
std::string protocolJSON(const json::Value& v);
std::string protocolDigest(const json::Value& v);

// The HTTP status of a reply the client refused, from any error chain.
std::optional<int> httpStatusOf(const Error& err);

// The HTTP client of the backup kind: the default transport, no redirects.
[[nodiscard]] Result<std::shared_ptr<http::Client>> newHTTPClient();

class SyncClient {
 public:
  // Refuses an access code that is empty after trimming or holds a control
  // character (it goes into a header), then a bad address.
  [[nodiscard]] static Result<std::unique_ptr<SyncClient>> create(std::shared_ptr<const http::Client> http,
                                                                  std::string_view server, std::string_view accessCode);

  const std::string& endpoint() const { return endpoint_; }
  const std::string& session() const { return session_; }
  // Set once from the accepted "getList" reply, before any concurrent use.
  void setSession(std::string sid) { session_ = std::move(sid); }

  // One POST; only status 200 passes, and the caller owns the reply. A
  // 200 whose body breaks off fails with "<action>: не удалось прочитать
  // ответ сервера", a failure before the status with the connection text.
  // A call that changes the session's state has a connection of its own and
  // is sent once whatever becomes of it; a call that reads rides a
  // kept-alive one and goes once more on a fresh one where that was closed
  // before any byte of the answer.
  [[nodiscard]] Result<http::Response> post(const Context& ctx, std::string_view action, SyncRequest body,
                                            size_t bodyLimit = kMaxReplyBytes) const;
  // The same with a 200 reply's body streamed into sink, at most sinkLimit
  // bytes; a failed send keeps the sink's own error as its cause.
  [[nodiscard]] Result<http::Response> post(const Context& ctx, std::string_view action, SyncRequest body,
                                            http::BodySink& sink, uint64_t sinkLimit) const;
  // post with the reply checks, under 120 seconds; the checked JSON value.
  [[nodiscard]] Result<json::Value> json(const Context& ctx, std::string_view action, SyncRequest body) const;

  // The actions.
  [[nodiscard]] Result<Receipt> check(const Context& ctx) const;
  [[nodiscard]] Result<ListReceipt> getList(const Context& ctx, bool forceFreshDump) const;
  [[nodiscard]] Result<std::optional<DatabaseBackup>> waitList(const Context& ctx) const;
  // Periodic "checkList" on a task of its own until the returned stop
  // function is called (which waits for the task).
  [[nodiscard]] std::function<void()> keepAlive(const Context& parent, std::chrono::milliseconds interval) const;
  [[nodiscard]] Result<void> plan(const Context& ctx, int64_t packs, int64_t files, const std::string& digest) const;
  [[nodiscard]] Result<std::vector<ManifestFile>> getFileHashes(const Context& ctx,
                                                                const std::vector<FileItem>& items) const;
  // The same checks, the digests alone, one per item in order, into room
  // that is reused from one batch to the next.
  [[nodiscard]] Result<void> getFileHashes(const Context& ctx, const std::vector<FileItem>& items,
                                           std::vector<FileDigest>& digests) const;
  // "preparePack" and "ack" of one pack: the decoded receipts, which the
  // pack exchange checks.
  [[nodiscard]] Result<PackReceipt> preparePack(const Context& ctx, int64_t pack,
                                                const std::vector<FileItem>& items) const;
  [[nodiscard]] Result<PackReceipt> ack(const Context& ctx, int64_t pack, const std::string& manifestHash) const;
  // The closing action, sent once more at once after 500, 502, 503 or 504.
  [[nodiscard]] Result<FinishReceipt> finish(const Context& ctx, const std::string& clientResult) const;

#ifdef MOLVEX_TEST_BUILD
  static void setWaitTick(std::chrono::milliseconds tick);
#endif

 private:
  // The body as sent: the action and the session set, encoded.
  std::string encoded(std::string_view action, SyncRequest body) const;
  [[nodiscard]] Result<http::Response> send(const Context& ctx, std::string_view action, std::string body,
                                            size_t bodyLimit, http::BodySink* sink, uint64_t sinkLimit) const;
  // send of a JSON call, under its time limit.
  [[nodiscard]] Result<http::Response> call(const Context& ctx, std::string_view action, std::string body) const;
  // The checks of getFileHashes on a decoded reply.
  [[nodiscard]] Result<std::vector<ManifestFile>> checkedHashes(const json::Value& reply,
                                                                const std::vector<FileItem>& items) const;
  SyncClient(std::shared_ptr<const http::Client> http, std::string endpoint, std::string code)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), accessCode_(std::move(code)) {}
  std::shared_ptr<const http::Client> http_;
  std::string endpoint_;
  std::string session_;
  std::string accessCode_;
};

}  // namespace molvex::backup
