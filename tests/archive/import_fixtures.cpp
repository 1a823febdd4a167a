/*
 * Builds the ZIP fixtures once per content of the Python script and hands out their paths. The
 * first call in a process hashes the script and, if no folder for that hash exists, runs the
 * script into a private temporary folder, which it then renames to the final name. Processes
 * running at once therefore never write into each other's folder.
 */
#include "import_fixtures.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "base/sha256.h"
#include "helpers.h"
#include "molvex_test_dirs.h"

namespace molvex::archive::test {

namespace {

const char* const kKinds[] = {"rich", "rich_streamed", "rich_retitled", "rich_later", "protocol_only", "no_pdate"};

std::string fixtureDir() {
  static const std::string dir = [] {
    const std::string script = std::string(MOLVEX_SOURCE_DIR) + "/tests/archive/make_import_package.py";
    auto text = fs::readFile(script);
    EXPECT_TRUE(text.has_value()) << script;
    // Named by the script's content, so an edited script makes new files.
    const std::string base = std::string(MOLVEX_BINARY_DIR) + "/tests/archive";
    const std::string final = base + "/import-fixtures-" + sha256Hex(text.value_or("")).substr(0, 16);
    if (fs::isDir(final)) return final;
    // The temporary folder lies beside the final one, so the rename stays within one filesystem
    // and publishes the whole set in one step.
    std::string tmpl = base + "/.import-fixtures-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp " << tmpl;
      return final;
    }
    std::vector<std::string> argv{"python3", script, tmpl};
    argv.insert(argv.end(), std::begin(kKinds), std::end(kKinds));
    auto made = run(argv);
    EXPECT_EQ(made.status, 0) << made.out;
    // Another test process may have won the race: its files are the same.
    if (::rename(tmpl.c_str(), final.c_str()) != 0) {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    }
    return final;
  }();
  return dir;
}

}  // namespace

std::string importFixture(const std::string& kind) { return fixtureDir() + "/" + kind + ".zip"; }

}  // namespace molvex::archive::test
