// What the update helper's tests share: an installation folder with a
// bundle and a stage beside it, packages made by the test script, the
// recording signature tool, and small bundles told apart by one file.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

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
  fs::Fd stageLock_;
};

}  // namespace molvex::selfupdate::test
