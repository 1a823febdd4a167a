/*
 * Runs the Python generator on the first request and serves the path of its folder or the bytes of
 * one file from a single function-local static, which keeps the folder until the program ends.
 */
#include "cms_fixtures.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"

namespace molvex::signature::test {

namespace {

struct Fixtures {
  molvex::test::TempDir dir;
  Fixtures() {
    auto r = runProcess(Context::background(),
                        {"/usr/bin/python3", "-I",
                         std::string(MOLVEX_SOURCE_DIR) + "/tests/signature/make_cms_fixtures.py", dir.path()});
    // A constructor cannot use the fatal ASSERT macros, so a failed run is only recorded here and
    // later reads still go ahead.
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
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
