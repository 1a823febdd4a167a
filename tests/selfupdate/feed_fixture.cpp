/*
 * Runs the signed update feed that the tests talk to. SetUp starts a Python server over dir_,
 * learns its port and builds a client that trusts the test CA. From then on the folder is the
 * shared state: put, mode and signFeed write what is served, check asks for the signed
 * desktop.json, and paths and lastHeaders read the server's requests.log. The JSON helpers compose
 * the manifest that signFeed has the script sign.
 */
#include "feed_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "fakes/test_peers.h"
#include "pelorin/wire/transport.h"
#include "selfupdate/installer.h"

namespace molvex::selfupdate::test {

// Values go in unescaped, so a file name with a quote or backslash would break the JSON.
std::string packageJSON(const PackageSpec& p) {
  return R"({"file":")" + p.file + R"(","size":)" + std::to_string(p.size) + R"(,"sha256":")" + p.sha256 + "\"}";
}

// bundleAt compares a whole plist with this text, so equal versions must give equal bytes.
std::string bundlePlist(const std::string& version) {
  auto pair = [](const std::string& k, const std::string& v) {
    return "<key>" + k + "</key><string>" + v + "</string>";
  };
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" +
         pair("CFBundleExecutable", "MolvexPelorin") + pair("CFBundleIdentifier", std::string(bundleIdentifier())) +
         pair("CFBundlePackageType", "APPL") + pair("CFBundleShortVersionString", version) +
         pair("CFBundleVersion", version) + "</dict></plist>\n";
}

std::string requiredPackagesJSON(const std::string& macosSHA256, int64_t macosSize) {
  return R"("windows-amd64":)" + packageJSON({"MolvexPelorin.exe", 10, std::string(64, 'b')}) +
         R"(,"macos-universal":)" + packageJSON({"MolvexPelorin-macOS-Universal.zip", macosSize, macosSHA256});
}

std::string manifestJSON(const ManifestSpec& m) {
  std::string packages = m.packagesJSON.empty() ? requiredPackagesJSON() : m.packagesJSON;
  // Only the notes are escaped, and json::compact adds their quotes; the version and the packages
  // go in as they are.
  return R"({"version":")" + m.version + R"(","notes":)" + json::compact(json::Value(m.notes)) + R"(,"packages":{)" +
         packages + "}}";
}

void FeedTest::SetUp() {
  const auto& ca = molvex::test::testCA();
  server_ = molvex::test::ChildProcess({molvex::test::pythonPath(), molvex::test::fakesDir() + "/fake_update_feed.py",
                                        "--cert", ca.file("server.pem"), "--key", ca.file("server.key"), "--root",
                                        dir_.path()});
  // The server's first line gives the port, so "PORT 40123" yields 40123. Until it has been read
  // no URL can be formed.
  std::string line = server_.readLine();
  ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
  port_ = std::stoi(line.substr(5));
  // The agent's client factory trusts the CA the variable names, as the
  // bridge's settings do.
  ::setenv("MOLVEX_SYNC_CA_FILE", ca.file("ca.pem").c_str(), 1);
  pelorin::TransportOptions options;
  options.CAFile = std::getenv("MOLVEX_SYNC_CA_FILE");
  options.DisableProxyFromEnvironment = true;
  auto c = pelorin::newBridgeClient(options);
  ASSERT_TRUE(c) << c.error().text();
  client_ = *c;
}

void FeedTest::TearDown() {
  server_.stop();
  setUpdateTimeoutsForTest({});
}

std::string FeedTest::base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/distr/pelorin/"; }
std::string FeedTest::feedURL() const { return base() + "desktop.json"; }

// The stream closes on return, so the bytes are in the file before the caller's next request.
void FeedTest::put(const std::string& name, const std::string& bytes) {
  std::ofstream f(dir_.file(name), std::ios::binary | std::ios::trunc);
  f << bytes;
}

// The mode sits in a file of its own beside the package and stays there until it is written again.
void FeedTest::mode(const std::string& name, const std::string& how) { put(name + ".mode", how); }

void FeedTest::signFeed(const std::string& manifest, const std::string& tamper) {
  put("manifest.json.in", manifest);
  std::string line(signedFeedLine());
  // Drops the last character of the line; the line must not be empty.
  line.pop_back();
  std::vector<std::string> argv{molvex::test::pythonPath(),
                                molvex::test::fakesDir() + "/sign_update_feed.py",
                                "--line",
                                line,
                                "--manifest",
                                dir_.file("manifest.json.in"),
                                "--out",
                                dir_.file("desktop.json")};
  if (!tamper.empty()) argv.insert(argv.end(), {"--tamper", tamper});
  auto r = runProcess(Context::background(), argv);
  // A fatal failure here ends signFeed but not the test that called it.
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
}

std::vector<std::string> FeedTest::paths() const {
  std::vector<std::string> out;
  std::ifstream f(dir_.file("requests.log"));
  for (std::string line; std::getline(f, line);) {
    auto v = json::parse(line);
    if (v && v->find("path")) out.push_back(v->find("path")->asString());
  }
  return out;
}

std::vector<std::string> FeedTest::lastHeaders() const {
  std::vector<std::string> out;
  std::ifstream f(dir_.file("requests.log"));
  std::string last;
  // One JSON object per line, the newest last. With no log yet, last stays empty, does not parse
  // and gives no headers.
  for (std::string line; std::getline(f, line);) last = line;
  auto v = json::parse(last);
  if (!v || !v->find("headers")) return out;
  for (const auto& h : v->find("headers")->asArray())
    out.push_back(h.asArray()[0].asString() + ": " + h.asArray()[1].asString());
  return out;
}

Result<ReleasePtr> FeedTest::check(const std::string& current, const Platform& p) {
  return checkForPlatform(Context::background(), client_, feedURL(), updateKey(), current, p);
}

}  // namespace molvex::selfupdate::test
