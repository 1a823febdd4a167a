// What the update helper's tests share: an installation folder with a
// bundle and a stage beside it, packages made by the test script, the
// recording signature tool, and small bundles told apart by one file.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakes/fault_fs.h"
#include "molvex_test_exes.h"
#include "platform/fs/layer.h"
#include "selfupdate/installer.h"
#include "support/tempdir.h"

namespace molvex::selfupdate::test {

using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// Every path below root with its type and permission bits.
std::map<std::string, std::string> tree(const std::string& root);

// A bundle of this program (Info.plist of 3.0.5, an executable) whose
// "which" file holds which, e.g. "old" or "new".
void makeBundle(const std::string& at, const std::string& which);
// The "which" of a whole bundle made so, "" for nothing at all, "broken"
// for anything else.
std::string bundleAt(const std::string& at);

// The orders a folder may list its entries in (sorted, reversed, two
// seeded permutations): the tables of removals, swaps and recoveries run
// under each, since no outcome may depend on it.
struct ListingOrder {
  molvex::test::ListOrder order;
  uint32_t seed;
  const char* name;
};
const std::vector<ListingOrder>& listingOrders();

// A run killed in a child process under the fault double at each point in
// turn: every rename (before and just after it reached the disk) and every
// unlink and rmdir, until a run ends without the kill. Each run lists
// folders in the next of listingOrders, so that a table goes through all
// of them without running once per order. Before each run prepare lays out
// the files; after it check looks at them, told what the kill was, whether
// it came, and the order the next start lists in.
// With unlinks false, only the renames.
void atEveryKill(bool noExchange, bool unlinks, const std::function<void()>& prepare, const std::function<void()>& body,
                 const std::function<void(const std::string&, bool, const ListingOrder&)>& check);

// An installation folder T with "Molvex Pelorin.app" (the probe as its
// executable, version 3.0.5), a stage beside it (its lock held like the
// application's), and the recording signature tool.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string home() const;
  std::string bundle() const { return home() + "/Molvex Pelorin.app"; }

  // The package made by the test script into the stage's "download".
  std::array<uint8_t, 32> package(const std::string& version, const std::string& hostile = "", bool macosx = false,
                                  const std::string& executable = MOLVEX_UPDATE_PROBE);
  InstallerJob job(const std::array<uint8_t, 32>& digest, const std::string& version = "3.0.6") const;
  std::string codesignLog() const;
  // A new stage, now the one the fixture works in.
  void newStage();

  molvex::test::TempDir root_;
  molvex::test::TempDir codesign_;
  std::string stage_;
  InstallerStage stageLock_;  // held shared, as the application does
};

}  // namespace molvex::selfupdate::test
