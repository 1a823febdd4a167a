#include "archivepull/remote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "archive_server.h"
#include "base/process.h"
#include "fakes/test_peers.h"
#include "base/server_domain.h"
#include "support/tempdir.h"
#include "zip/zip.h"

namespace molvex::archivepull {
namespace {

const Device kDevice{std::string(64, 'a'), "Архивный компьютер"};

template <class T>
std::string errText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

TEST(EndpointTest, Addresses) {
  const std::string path = kEndpointPath;
  const std::string domain(defaultServerDomain());
  struct Case {
    std::string in, want;  // want "" = refused
  } cases[] = {
      {"lab", "https://lab." + domain + path},
      {"LocalHost", "https://LocalHost" + path},
      {"lab:8443", "https://lab:8443" + path},
      {"10.0.0.5", "https://10.0.0.5" + path},
      {"https://lab.example.com/", "https://lab.example.com" + path},
      {"HTTPS://lab.example.com", "https://lab.example.com" + path},
      {"https://[::1]:8443", "https://[::1]:8443" + path},
      {"http://lab.example.com", ""},
      {"https://lab.example.com/api", ""},
      {"https://lab.example.com/?", ""},
      {"https://lab.example.com?a=1", ""},
      {"https://lab.example.com/#top", ""},
      {"https://user@lab.example.com", ""},
      {"https://", ""},
      {"https://lab example.com", ""},
  };
  for (const auto& c : cases) {
    auto r = endpointFor(c.in);
    if (c.want.empty())
      EXPECT_EQ(errText(r), "укажите адрес сервера Molvex по HTTPS") << c.in;
    else
      EXPECT_EQ(r.value_or("<refused>"), c.want) << c.in;
  }
}

TEST(NewRemoteTest, ChecksInOrder) {
  Device upper{std::string(63, 'a') + "A", ""};
  struct Case {
    std::string server, code;
    Device device;
    std::string want;
  } cases[] = {
      {"  ", "code", kDevice, "укажите адрес сервера архива"},
      {"lab", " \t", kDevice, "укажите действительный код доступа архива"},
      {"lab", "co\tde", kDevice, "укажите действительный код доступа архива"},
      {"lab", "code", upper, "не удалось определить архивный компьютер"},
      {"http://lab", "code", kDevice, "укажите адрес сервера Molvex по HTTPS"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(newRemote(nullptr, c.server, c.code, c.device)), c.want) << c.server;
  auto ok = newRemote(nullptr, " https://lab.example.com ", "  code 1  ", kDevice);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->accessCode(), "code 1");  // spaces inside stay
  EXPECT_EQ((*ok)->endpoint(), "https://lab.example.com/api/laboratory/protocols/archivesync");
}

TEST(RequestTest, EncodingLeavesOutZeroMembers) {
  EXPECT_EQ(encodeRequest({.Action = "list"}), R"({"action":"list","after":0})");
  EXPECT_EQ(encodeRequest({.Action = "download", .ID = 7, .Version = 2}),
            R"({"action":"download","id":7,"version":2})");
  EXPECT_EQ(encodeRequest({.Action = "heartbeat", .DeviceV = 1, .ComputerName = "<a&b>"}),
            R"({"action":"heartbeat","deviceV":1,"computerName":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(encodeRequest({.Action = "complete"}), R"({"action":"complete"})");
}

TEST(ListPageTest, Validation) {
  const std::string page = "сервер вернул недопустимую страницу реестра архива";
  const std::string item = "сервер вернул недопустимую запись реестра архива";
  const std::string unavailable = "сервер вернул недопустимую недоступную запись архива";
  struct Case {
    int64_t after;
    std::string body, want;
  } cases[] = {
      {0, R"({"items":[],"next":0,"more":false})", "<ok>"},
      {5, R"({"items":[],"next":5,"more":true})", page},
      {5, R"({"items":[],"next":4,"more":false})", page},
      {0, R"({"next":0,"more":false})", page},
      {0, R"({"items":null,"next":0,"more":false})", page},
      {0, R"({"items":[],"next":null,"more":false})", page},
      {0, R"({"items":[],"next":3})", page},
      {0, R"({"items":[{"id":"1","version":1,"number":"A"}],"next":3,"more":false})", page},
      {0, R"({"items":[],"next":1.0,"more":false})", page},
      {0, R"({"items":[],"next":0,"more":false} x)", page},
      {0, R"({"items":[{"id":1,"version":1,"number":"A"},{"id":1,"version":2,"number":"B"}],"next":3,"more":false})",
       item},
      {0, R"({"items":[{"id":4,"version":1,"number":"A"}],"next":3,"more":false})", item},
      {2, R"({"items":[{"id":2,"version":1,"number":"A"}],"next":3,"more":false})", item},
      {0, R"({"items":[{"id":1,"version":0,"number":"A"}],"next":3,"more":false})", item},
      {0, R"({"items":[{"id":1,"version":1,"number":" A"}],"next":3,"more":false})", item},
      {0, R"({"items":[{"id":1,"version":1,"number":"A\tB"}],"next":3,"more":false})", item},
      {0, R"({"items":[],"unavailable":[{"id":3,"version":1},{"id":2,"version":1}],"next":3,"more":false})", "<ok>"},
      {0, R"({"items":[],"unavailable":[{"id":2,"version":0,"reason":""}],"next":3,"more":false})", unavailable},
      {0, R"({"items":[],"unavailable":[{"id":2,"version":0,"reason":"not_archived"}],"next":3,"more":false})", "<ok>"},
      {0, R"({"items":[{"id":2,"version":1,"number":"A"}],"unavailable":[{"id":2,"version":1}],"next":3,"more":false})",
       unavailable},
      {0, R"({"items":[],"unavailable":[{"id":4,"version":1}],"next":3,"more":false})", unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(decodeListPage(c.body, c.after)), c.want) << c.body;

  auto p = decodeListPage(R"({"Items":[{"id":2,"version":3,"number":"A-2","acknowledgedVersion":1}],"next":9,)"
                          R"("more":true,"total":"7","extra":1})",
                          0);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Items.size(), 1u);
  EXPECT_EQ(p->Items[0].AcknowledgedVersion, 1);
  EXPECT_EQ(p->Next, 9);
  EXPECT_TRUE(p->More);
  EXPECT_TRUE(p->Total.has_value());
}

// A ZIP of (name, content) entries; a name ending in "/" is a folder.
std::string writeZIP(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  zip::Writer w(fd);
  for (const auto& [name, content] : entries) {
    zip::NewEntry e{.name = name};
    if (name.ends_with("/")) e.externalAttributes = (040755u << 16) | 0x10;
    EXPECT_TRUE(w.addEntry(e, content));
  }
  EXPECT_TRUE(w.close());
  ::close(fd);
  return path;
}

TEST(IdentityTest, Manifest) {
  molvex::test::TempDir dir;
  const ArchiveItem item{.ID = 7, .Version = 2, .Number = "П-7/2026"};
  const std::string good = R"({"number":"П-7/2026","version":2,"sourceId":7,"title":"x"})";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  } cases[] = {
      {"good", {{"manifest.json", good}}, "<ok>"},
      {"twice", {{"manifest.json", good}, {"manifest.json", good}}, "недопустимый manifest.json в архивном ZIP"},
      {"nested", {{"sub/manifest.json", good}}, "в архивном ZIP отсутствует manifest.json"},
      {"big",
       {{"manifest.json", std::string(kMaxManifestBytes + 1, ' ')}},
       "недопустимый manifest.json в архивном ZIP"},
      {"text", {{"manifest.json", "{"}}, "не удалось прочитать manifest.json"},
      {"number",
       {{"manifest.json", R"({"number":"П-8/2026","version":2})"}},
       "номер или версия комплекта не совпадают с реестром"},
      {"version",
       {{"manifest.json", R"({"number":"П-7/2026","version":3})"}},
       "номер или версия комплекта не совпадают с реестром"},
      {"source",
       {{"manifest.json", R"({"number":"П-7/2026","version":2,"sourceId":8})"}},
       "идентификатор источника комплекта не совпадает с реестром"},
  };
  for (const auto& c : cases) {
    std::string path = writeZIP(dir.file(c.name + ".zip"), c.entries);
    EXPECT_EQ(errText(checkIdentity(path, item)), c.want) << c.name;
  }
  std::string noSource =
      writeZIP(dir.file("nosource.zip"), {{"manifest.json", R"({"number":"П-7/2026","version":2})"}});
  EXPECT_EQ(checkIdentity(noSource, item).value_or(-1), 0);
  EXPECT_EQ(checkIdentity(writeZIP(dir.file("good2.zip"), {{"manifest.json", good}}), item).value_or(-1), 7);
  molvex::test::writeTestFile(dir.file("plain.zip"), "not a zip");
  EXPECT_EQ(errText(checkIdentity(dir.file("plain.zip"), item)), "сервер вернул повреждённый архивный ZIP");
}

// The protocol against the fake server over TLS.
// Where a test's download goes: a new file in the test's folder, made by
// open only and removed with the value.
class FileTarget final : public DownloadTarget {
 public:
  explicit FileTarget(std::string path) : path_(std::move(path)) {}
  ~FileTarget() override {
    fd_.reset();
    if (opened_) ::unlink(path_.c_str());
  }
  Result<void> open() override {
    fd_ = MX_TRY(fs::current().open(path_, {.access = fs::Access::Write, .create = true, .exclusive = true}));
    opened_ = true;
    return {};
  }
  Result<void> write(std::string_view data) override { return fs::current().writeAll(fd_, data); }
  Result<void> close() override { return fs::current().close(fd_); }
  const std::string& path() const override { return path_; }
  bool opened() const { return opened_; }

 private:
  std::string path_;
  fs::Fd fd_;
  bool opened_ = false;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    molvex::test::trustTestCA();
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    server.setup(json::Object{{"accessCode", "code-1"}, {"packages", test::packages(3)}});
    remote = newRemote(nullptr, server.server(), "code-1", kDevice).value();
    ASSERT_TRUE(remote->heartbeat(bg));
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  void fault(json::Object f) {
    server.setup(json::Object{{"accessCode", "code-1"}, {"packages", test::packages(3)}, {"faults", json::Array{f}}});
  }
  bool tempLeft() const { return !std::filesystem::is_empty(tmp.path()); }

  molvex::test::TempDir tmp;
  test::ArchiveServer server;
  std::shared_ptr<RemoteArchive> remote;
  Context bg = Context::background();
  ArchiveItem first{.ID = 1, .Version = 1, .Number = "П-1/2026"};
};

TEST_F(RemoteTest, HeartbeatReplies) {
  struct Case {
    json::Object fault;
    std::string want;
  } cases[] = {
      {{{"raw", R"({"ok":true,"deviceV":2,"receivedAt":"2026-12-15T10:00:00Z"})"}},
       "сервер вернул недопустимое подтверждение архивного компьютера"},
      {{{"raw", R"({"ok":true,"deviceV":1,"receivedAt":"вчера"})"}},
       "сервер вернул недопустимое подтверждение архивного компьютера"},
      {{{"raw", R"({"ok":false,"deviceV":1,"receivedAt":"2026-12-15T10:00:00Z"})"}},
       "проверка связи с архивом: сервер не подтвердил операцию архива"},
      {{{"raw", std::string(5000, ' ') + "{}"}}, "проверка связи с архивом: сервер не подтвердил операцию архива"},
      {{{"status", 404}},
       "на сервере лаборатории требуется обновление Molvex для подключения архивного компьютера: "
       "сервер архива ответил HTTP 404"},
      {{{"status", 409}}, "к этому архиву привязан другой компьютер: сервер архива ответил HTTP 409"},
      {{{"status", 401}}, "проверка связи с архивом: сервер Molvex отклонил код подключения архива (HTTP 401)"},
      {{{"status", 302}, {"location", "https://127.0.0.1:1/"}},
       "проверка связи с архивом: сервер архива ответил HTTP 302"},
  };
  for (auto c : cases) {
    c.fault.set("action", "heartbeat");
    fault(c.fault);
    EXPECT_EQ(errText(remote->heartbeat(bg)), c.want) << json::compact(c.fault);
  }
  fault({{"action", "heartbeat"}, {"raw", R"({"ok":true,"deviceV":1,"receivedAt":"2026-12-15T10:00:00.123+03:00"})"}});
  EXPECT_TRUE(remote->heartbeat(bg));
}

TEST_F(RemoteTest, ListSendsTotalHeaderOnlyOnTheFirstPageAndWrapsErrors) {
  ASSERT_TRUE(remote->list(bg, 0));
  ASSERT_TRUE(remote->list(bg, 1));
  int withTotal = 0, lists = 0;
  for (const auto& e : server.log()) {
    const auto& o = e.asObject();
    if (o.find("body")->asString().find("\"list\"") == std::string::npos) continue;
    ++lists;
    bool has = false;
    for (const auto& h : o.find("headers")->asArray())
      has = has || (h.asArray()[0].asString() == "X-Molvex-Archive-Total" && h.asArray()[1].asString() == "1");
    if (has) ++withTotal;
    if (lists == 1) {
      EXPECT_TRUE(has);
    }
  }
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(withTotal, 1);
  fault({{"action", "list"}, {"status", 302}, {"location", "https://127.0.0.1:1/"}});
  EXPECT_EQ(errText(remote->list(bg, 0)), "запрос реестра архива: сервер архива ответил HTTP 302");
}

TEST_F(RemoteTest, DownloadChecksTypeSizeAndBodyAndMakesNoFileBeforeItsHead) {
  {
    FileTarget target(tmp.file("package.zip"));
    auto ok = remote->downloadInto(bg, first, target);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, 1);
    auto identity = checkIdentity(target.path(), first);
    ASSERT_TRUE(identity) << identity.error().text();
    EXPECT_EQ(*identity, 1);
  }
  EXPECT_FALSE(tempLeft());

  struct Case {
    json::Object fault;
    std::string want;
    bool opened;  // the head passed: the target was made
  } cases[] = {
      {{{"contentType", "application/ZIP; name=\"a.zip\""}, {"raw", "x"}},
       "сервер вернул повреждённый архивный ZIP",
       true},
      {{{"contentType", "text/html"}, {"raw", "<html>"}},
       "сервер вернул ответ другого типа вместо архивного ZIP",
       false},
      {{{"contentType", "application/zip; name"}, {"raw", "x"}},
       "сервер вернул ответ другого типа вместо архивного ZIP",
       false},
      {{{"status", 404}}, "сервер архива ответил HTTP 404", false},
      {{{"status", 403}}, "сервер Molvex отклонил код подключения архива (HTTP 403)", false},
      {{{"truncate", true}}, "запись временного ZIP: не удалось соединиться с сервером архива", true},
  };
  for (auto c : cases) {
    c.fault.set("action", "download");
    fault(c.fault);
    FileTarget target(tmp.file("package.zip"));
    EXPECT_EQ(errText(remote->downloadInto(bg, first, target)), c.want) << json::compact(c.fault);
    EXPECT_EQ(target.opened(), c.opened) << json::compact(c.fault);
  }
  fault({{"action", "none"}});
  RemoteArchive small(*remote);
  small.limits.maxZIPBytes = 100;
  FileTarget target(tmp.file("package.zip"));
  EXPECT_EQ(errText(small.downloadInto(bg, first, target)), "размер ZIP превышает 1 ГиБ");
}

TEST_F(RemoteTest, AStatedLengthOverTheLimitFailsWithTheHeadOfAStallingServer) {
  // The server states 1 GiB + 1 and then sends nothing for two minutes: the
  // head alone decides, long before the context's 20 s are over.
  fault({{"action", "download"}, {"length", 1'073'741'825}, {"stall", 120}});
  auto ctx = Context::background().withTimeout(std::chrono::seconds(20));
  {
    FileTarget target(tmp.file("package.zip"));
    EXPECT_EQ(errText(remote->downloadInto(ctx, first, target)), "размер ZIP превышает 1 ГиБ");
    EXPECT_FALSE(target.opened());
  }
  // Exactly 1 GiB is allowed by the head; the stall then ends the request.
  fault({{"action", "download"}, {"length", 1'073'741'824}, {"stall", 3}});
  FileTarget target(tmp.file("package.zip"));
  EXPECT_NE(errText(remote->downloadInto(ctx, first, target)), "размер ZIP превышает 1 ГиБ");
}

}  // namespace
}  // namespace molvex::archivepull

namespace molvex::archivepull {
namespace {

// The system's trust as OpenSSL reads it: the bundle alone does not know
// the test CA, the folder SSL_CERT_DIR names does.
TEST(TrustTest, SystemRootsFolderFromTheEnvironment) {
  molvex::test::trustTestCA();
  molvex::test::TempDir certs;
  molvex::test::writeTestFile(certs.file("ca.pem"), molvex::test::readTestFile(test::testCAFile()));
  auto rehash = runProcess(Context::background(), {"/usr/bin/openssl", "rehash", certs.path()});
  ASSERT_TRUE(rehash && rehash->success());
  test::ArchiveServer server;
  server.setup(json::Object{{"accessCode", "code-1"}});
  ::unsetenv("SSL_CERT_FILE");
  auto remote = newRemote(nullptr, server.server(), "code-1", kDevice).value();
  EXPECT_EQ(errText(remote->heartbeat(Context::background())),
            "проверка связи с архивом: не удалось соединиться с сервером архива");
  ::setenv("SSL_CERT_DIR", certs.path().c_str(), 1);
  EXPECT_EQ(errText(remote->heartbeat(Context::background())), "<ok>");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace molvex::archivepull

namespace molvex::archivepull {
namespace {

// The environment's proxy carries the pull, with nothing configured here.
TEST(ProxyTest, EnvironmentProxyIsUsed) {
  molvex::test::trustTestCA();
  molvex::test::Proxy proxy("http", "puller", "secret");
  test::ArchiveServer server;
  server.setup(json::Object{{"accessCode", "code-1"}});
  ::unsetenv("no_proxy");
  ::setenv("https_proxy", ("http://puller:secret@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto remote = newRemote(nullptr, server.server(), "code-1", kDevice).value();
  EXPECT_EQ(errText(remote->heartbeat(Context::background())), "<ok>");
  EXPECT_NE(proxy.output().find("CONNECT"), std::string::npos);
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace molvex::archivepull
