// The client side of the laboratory server's archive endpoint: one POST
// route, five actions ("heartbeat", "list", "download", "ack", "complete"),
// every reply read through a byte limit. Built once per run and read-only
// afterwards; safe for the pull and the heartbeats at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archivepull/pull.h"
#include "platform/fs/layer.h"
#include "platform/http/http.h"

namespace molvex::archivepull {

inline constexpr const char* kEndpointPath = "/api/laboratory/protocols/archivesync";
inline constexpr size_t kMaxDeviceReplyBytes = 4096;
inline constexpr size_t kMaxListBytes = 4'194'304;
inline constexpr int64_t kMaxZIPBytes = 1'073'741'824;
inline constexpr size_t kMaxManifestBytes = 1'048'576;

// A reply other than 200: "сервер Molvex отклонил код подключения архива
// (HTTP %d)" for 401 and 403, else "сервер архива ответил HTTP %d".
Error responseStatus(int status);
// The status of a responseStatus error anywhere in err's chain.
std::optional<int> responseStatusCode(const Error& err);
// A 401 or 403 status error: the run ends on it.
bool accessRefused(const Error& err);

// The request body; zero and empty members are left out, "after" only in "list".
struct Request {
  std::string Action;
  int64_t After = 0;
  int64_t ID = 0;
  int64_t Version = 0;
  int64_t DeviceV = 0;
  std::string ComputerName;
  // Not sent: the server may take the call twice with no harm, so it may go
  // over a kept-alive connection (http::Request::repeatable).
  bool Repeatable = false;
};
std::string encodeRequest(const Request& r);

struct DeviceReply {
  bool OK = false;
  int64_t DeviceV = 0;
  std::string ReceivedAt;
};
// A device reply's body: an object (or null) confirming with "ok" true,
// else "сервер не подтвердил …" (the refusal every device action shares).
Result<DeviceReply> decodeDeviceReply(std::string_view body);

struct ArchiveItem {
  int64_t ID = 0;
  int64_t Version = 0;
  std::string Number;
  int64_t AcknowledgedVersion = 0;
  std::string Reason;  // unavailable entries only
};

struct ListPage {
  std::vector<ArchiveItem> Items;
  std::vector<ArchiveItem> Unavailable;
  int64_t Next = 0;
  bool More = false;
  std::optional<json::Value> Total;  // as sent, when present
};

// The checks of a register page against its cursor.
Result<ListPage> decodeListPage(std::string_view body, int64_t after);

// Where a download's body goes once its head passed: a file made by open,
// filled by write and closed by close, then read back by path for the
// identity check. Errors of open are wrapped "создание временного ZIP",
// those of write and close "запись временного ZIP".
class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  [[nodiscard]] virtual Result<void> open() = 0;
  [[nodiscard]] virtual Result<void> write(std::string_view data) = 0;
  [[nodiscard]] virtual Result<void> close() = 0;
  virtual const std::string& path() const = 0;
};

// The manifest's source id (0 when it has none) once its number and
// version (and source id) match the register item.
Result<int64_t> checkIdentity(const std::string& zipPath, const ArchiveItem& item);

struct RemoteLimits {
  int64_t maxZIPBytes = kMaxZIPBytes;
  std::chrono::milliseconds deviceTimeout{30'000};
  std::chrono::milliseconds listTimeout{120'000};
  std::chrono::milliseconds downloadTimeout{30 * 60'000};
};

class RemoteArchive {
 public:
  RemoteArchive(std::shared_ptr<const http::Client> http, std::string endpoint, std::string accessCode, Device device)
      : http_(std::move(http)),
        endpoint_(std::move(endpoint)),
        accessCode_(std::move(accessCode)),
        device_(std::move(device)) {}

  const std::string& endpoint() const { return endpoint_; }
  const std::string& accessCode() const { return accessCode_; }
  const Device& device() const { return device_; }
  // Set by the run before any other task sees the client.
  std::optional<archive::Policy> policy;
  RemoteLimits limits;

  // One exchange; the 200 reply, a status error, the context's error or
  // "не удалось соединиться с сервером архива".
  Result<http::Response> post(const Context& ctx, const Request& body, std::chrono::milliseconds timeout,
                              size_t bodyLimit, http::BodySink* sink = nullptr) const;
  Result<DeviceReply> deviceRequest(const Context& ctx, const Request& body) const;
  Result<void> heartbeat(const Context& ctx) const;
  Result<ListPage> list(const Context& ctx, int64_t after) const;
  Result<void> ack(const Context& ctx, int64_t id, int64_t version) const;
  Result<void> complete(const Context& ctx) const;
  // The package into the caller's target, its identity checked; the
  // manifest's source id.
  Result<int64_t> downloadInto(const Context& ctx, const ArchiveItem& item, DownloadTarget& target) const;

 private:
  std::shared_ptr<const http::Client> http_;
  std::string endpoint_;
  std::string accessCode_;
  Device device_;
};

// The client from the configured address, code and device; a null
// transport means the default one.
Result<std::shared_ptr<RemoteArchive>> newRemote(std::shared_ptr<const http::Client> transport, std::string_view server,
                                                 std::string_view accessCode, const Device& device);

// The endpoint address from a configured server address (bare names get
// the default domain), or "укажите адрес сервера Molvex по HTTPS".
Result<std::string> endpointFor(std::string_view server);

}  // namespace molvex::archivepull
