// The update feed fake on loopback with its own folder, a client of the
// agent that trusts the test CA, and signed manifests made by the signing
// script with the test key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "selfupdate/update.h"
#include "support/tempdir.h"

namespace molvex::selfupdate::test {

struct PackageSpec {
  std::string file;
  int64_t size = 1;
  std::string sha256 = std::string(64, 'a');
};

// The manifest's JSON text; the packages are written as given.
struct ManifestSpec {
  std::string version = "3.0.6";
  std::string notes = "Исправления";
  std::string packagesJSON;  // empty: both required packages with valid records
};
std::string manifestJSON(const ManifestSpec& m);
std::string packageJSON(const PackageSpec& p);
// The Info.plist of a bundle of this program at a version.
std::string bundlePlist(const std::string& version);
// Valid "windows-amd64" and "macos-universal" members, for composing.
std::string requiredPackagesJSON(const std::string& macosSHA256 = std::string(64, 'a'), int64_t macosSize = 1);

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string feedURL() const;
  std::string base() const;  // "https://127.0.0.1:<port>/distr/pelorin/"
  // A file the fake serves under /distr/pelorin/, and how it serves it.
  void put(const std::string& name, const std::string& bytes);
  void mode(const std::string& name, const std::string& how);
  // The manifest signed into "desktop.json"; tamper: "", "flip", "otherkey".
  void signFeed(const std::string& manifest, const std::string& tamper = "");
  // The paths asked so far.
  std::vector<std::string> paths() const;
  // The headers of the last request, "Name: value" each.
  std::vector<std::string> lastHeaders() const;

  Result<ReleasePtr> check(const std::string& current = "3.0.5", const Platform& p = {"darwin", "amd64"});

  molvex::test::TempDir dir_;
  molvex::test::TempDir downloads_;
  molvex::test::ChildProcess server_;
  int port_ = 0;
  HTTPClient client_;
};

}  // namespace molvex::selfupdate::test
