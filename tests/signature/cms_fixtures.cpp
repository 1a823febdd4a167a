#include "cms_fixtures.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "molvex_test_dirs.h"

namespace molvex::signature::test {

namespace {

struct Fixtures {
  molvex::test::TempDir dir;
  Fixtures() {
    const std::string cmd =
        "/usr/bin/python3 -I " + std::string(MOLVEX_SOURCE_DIR) + "/tests/signature/make_cms_fixtures.py " + dir.path();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

}  // namespace

const std::string& cmsFixtureDir() { return fixtures().dir.path(); }

std::string cmsFixture(const std::string& name) { return molvex::test::readTestFile(fixtures().dir.file(name)); }

}  // namespace molvex::signature::test
