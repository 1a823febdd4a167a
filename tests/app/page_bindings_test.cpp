// The pages' backend tables against the binding tables the services really
// fill: every method a page calls is bound, unless it stands on the list of
// methods still to come.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "fakes/fake_keychain.h"
#include "fakes/recording_opener.h"
#include "services.h"
#include "storage/bindings.h"
#include "molvex_test_dirs.h"

namespace molvex::app {
namespace {

// Methods the pages already call that a later change binds. Only ever
// remove names from here: the test fails when one of them is bound or no
// page calls it any more.
const std::set<std::string> kBoundLater = {};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bound names a backend module calls: every string literal that is a
// method name (PascalCase, put behind the module's prefix) or a full
// qualified name ("molvex/…", not ending in the prefix's dot). Comments are
// dropped first, so prose never counts.
std::set<std::string> pageNames(const std::string& text, const std::string& prefix) {
  static const std::regex comments(R"(/\*[\s\S]*?\*/|(^|[^:"'\\])//[^\n]*)");
  const std::string code = std::regex_replace(text, comments, "$1");
  static const std::regex literal(R"lit("([^"\\\n]*)"|'([^'\\\n]*)')lit");
  static const std::regex method("[A-Z][A-Za-z0-9]*");
  std::set<std::string> out;
  for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it) {
    const std::string s = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    if (std::regex_match(s, method))
      out.insert(prefix + s);
    else if (s.starts_with("molvex/") && !s.ends_with("."))
      out.insert(s);
  }
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-bindings-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

Folders folders(const std::string& base) {
  Folders f;
  f.baseDir = base;
  f.storageRoot = base + "/MolvexStorage";
  f.pelorinRoot = base + "/MolvexPelorin";
  f.profileSet = true;
  return f;
}

// The names every edition binds for one page.
std::set<std::string> boundNames(const std::vector<std::string>& editions) {
  TempDir dir;
  ::setenv("MOLVEX_PELORIN_LOCAL_ADDRESS", "127.0.0.1:0", 1);  // never the real port
  Dialogs dialogs = makeDialogs([](const Context&, const shell::FileDialog&) -> Result<std::string> { return ""; });
  std::set<std::string> out;
  for (const std::string& name : editions) {
    storage::Collaborators c;
    c.keychain = std::make_shared<FakeKeychain>();
    c.opener = std::make_shared<RecordingOpener>();
    auto s = buildServices(*findEdition(name), folders(dir.path + "/" + name), dialogs, std::move(c));
    EXPECT_TRUE(s) << name << ": " << s.error().text();
    if (!s) continue;
    for (const std::string& n : (*s)->bindings.names()) out.insert(n);
    if ((*s)->desktop) (*s)->desktop->Close();
  }
  return out;
}

struct Page {
  const char* file;  // below frontend/src
  std::string prefix;
  std::vector<std::string> editions;
};

TEST(PageBindings, EveryPageMethodIsBoundOrBoundLater) {
  const std::string app = storage::kBindingPrefix;
  const std::vector<Page> pages = {
      {"main/backend.js", app, {"archive", "backup"}},
      {"pelorin/backend.js", std::string(pelorin::kDesktopBindingPrefix), {"pelorin"}},
  };
  std::set<std::string> laterSeen;
  for (const Page& page : pages) {
    const std::string path = std::string(MOLVEX_SOURCE_DIR) + "/frontend/src/" + page.file;
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    const std::set<std::string> called = pageNames(text, page.prefix);
    // A table the reader could not see would pass vacuously.
    ASSERT_GE(called.size(), 10u) << page.file << ": the backend table was not found";
    const std::set<std::string> bound = boundNames(page.editions);
    for (const std::string& name : called) {
      const bool isBound = bound.count(name) != 0;
      const std::string method = name.starts_with(page.prefix) ? name.substr(page.prefix.size()) : name;
      const bool later = name.starts_with(app) && kBoundLater.count(method) != 0;
      if (later) laterSeen.insert(method);
      if (later) {
        EXPECT_FALSE(isBound) << page.file << ": " << method << " is bound now; take it off the list";
      } else {
        EXPECT_TRUE(isBound) << page.file << ": the page calls " << name << ", which no service binds";
      }
    }
  }
  for (const std::string& method : kBoundLater)
    EXPECT_TRUE(laterSeen.count(method)) << method << " is on the list but no page calls it";
}

// The reader itself: method names and full names count, prose and prefixes do not.
TEST(PageBindings, TheReaderFindsTheTableAndNothingElse) {
  const std::string text = R"js(
// GetNothing: "NotInCode" is only prose
/* "AlsoProse" */
export const PREFIX = "molvex/x/internal/y.Z.";
export const SAVE = "molvex/x/internal/y.W.Save";
const METHODS = {
  one: ["GetOne", 0],
  two: ['SetTwo', 2],
};
const url = "http://example/"; // "Trailing"
backend.x = () => call(PREFIX + (flag ? "First" : "Second"), ["arg", "Выбор папки"]);
)js";
  EXPECT_EQ(pageNames(text, "p."),
            (std::set<std::string>{"molvex/x/internal/y.W.Save", "p.First", "p.GetOne", "p.Second", "p.SetTwo"}));
}

}  // namespace
}  // namespace molvex::app
