/*
 * Checks how start-up picks an edition by its name and works out the edition's folders and
 * identifier. The tests hand the code a lookup backed by a map instead of the process environment,
 * so each case states the variables it sees. The edition found first names the variable that
 * resolveFolders then consults for a profile. Messages and paths are spelt out in full, so a
 * changed text fails here.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <map>

#include "base/sha256.h"

namespace molvex::app {
namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
// An absent name gives nullopt and a name set to "" gives an empty string, which lets a test tell
// the two apart.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Startup, EditionTable) {
  struct Row {
    const char* name;
    const char* title;
    const char* description;
    const char* page;
    const char* var;
  };
  for (const Row& r : {
           Row{"archive", "Molvex Архив", "Электронный архив Molvex", "/", "MOLVEX_STORAGE_PROFILE"},
           Row{"backup", "Molvex Резервное копирование", "Резервное копирование Molvex", "/", "MOLVEX_STORAGE_PROFILE"},
           Row{"pelorin", "Molvex Pelorin", "Обмен данными Molvex и ФГИС ФСА", "/pelorin.html",
               "MOLVEX_PELORIN_PROFILE"},
       }) {
    auto e = chooseEdition(r.name);
    ASSERT_TRUE(e) << r.name;
    EXPECT_EQ((*e)->title, r.title);
    EXPECT_EQ((*e)->description, r.description);
    EXPECT_EQ((*e)->page, r.page);
    EXPECT_EQ((*e)->profileVar, r.var);
  }
  EXPECT_NE(findEdition("archive")->instanceId, findEdition("backup")->instanceId);
  EXPECT_NE(findEdition("backup")->instanceId, findEdition("pelorin")->instanceId);
}

TEST(Startup, UnknownEditionIsQuoted) {
  // The third name holds a real quote and a real newline; the message must show both as backslash
  // escapes, so it stays on one line.
  for (auto [name, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"combined", "неизвестный режим приложения \"combined\""},
           {"", "неизвестный режим приложения \"\""},
           {"a\"b\n", "неизвестный режим приложения \"a\\\"b\\n\""},
       }) {
    auto e = chooseEdition(name);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), text);
  }
}

TEST(Startup, ConfigurationFolder) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string want;  // "" = error
  };
  // An absolute XDG_CONFIG_HOME wins and loses its trailing slash. A relative one is passed over
  // for $HOME/.config, and empty values count as unset, so two empty ones give the same error as
  // none.
  for (const Row& r : {
           Row{{{"XDG_CONFIG_HOME", "/x/cfg/"}, {"HOME", "/home/u"}}, "/x/cfg"},
           Row{{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.config"},
           Row{{{"HOME", "/home/u/"}}, "/home/u/.config"},
           Row{{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, ""},
           Row{{}, ""},
       }) {
    auto dir = userConfigDir(envOf(r.env));
    if (r.want.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text(), "не заданы ни $XDG_CONFIG_HOME, ни $HOME");
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, r.want);
    }
  }
}

TEST(Startup, FoldersWithoutProfile) {
  // "unset" is only a label for the pass that leaves the variable out. The second pass sets it to
  // "", and both must behave as if no profile was given.
  for (const char* empty : {"unset", ""}) {
    std::map<std::string, std::string> vars{{"HOME", "/home/u"}};
    if (std::string(empty).empty()) vars["MOLVEX_STORAGE_PROFILE"] = "";
    auto f = resolveFolders(*findEdition("archive"), envOf(vars));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->profileSet);
    EXPECT_EQ(f->baseDir, "/home/u/.config");
    EXPECT_EQ(f->storageRoot, "/home/u/.config/MolvexStorage");
    EXPECT_EQ(f->pelorinRoot, "/home/u/.config/MolvexPelorin");
    EXPECT_EQ(f->instanceId, findEdition("archive")->instanceId);
  }
}

TEST(Startup, ProfileFoldersAndIdentifier) {
  const Edition& pelorin = *findEdition("pelorin");
  // The suffix is the first 24 hex digits of the SHA-256 of the cleaned path. Hashing "/srv/p" for
  // every spelling shows that cleaning comes before hashing: "/srv/./x/../p" has to give the same
  // identifier.
  const std::string id = std::string(pelorin.instanceId) + ".profile" + sha256Hex("/srv/p").substr(0, 24);
  for (const char* spelling : {"/srv/p", "/srv/p/", "//srv//p", "/srv/./x/../p"}) {
    auto f = resolveFolders(pelorin, envOf({{"HOME", "/home/u"}, {"MOLVEX_PELORIN_PROFILE", spelling}}));
    ASSERT_TRUE(f) << spelling;
    EXPECT_TRUE(f->profileSet);
    EXPECT_EQ(f->baseDir, "/srv/p") << spelling;
    EXPECT_EQ(f->pelorinRoot, "/srv/p/MolvexPelorin");
    EXPECT_EQ(f->storageRoot, "/srv/p/MolvexStorage");
    EXPECT_EQ(f->instanceId, id) << spelling;
  }
  // The other edition's variable does not count.
  auto f = resolveFolders(pelorin, envOf({{"HOME", "/home/u"}, {"MOLVEX_STORAGE_PROFILE", "/srv/p"}}));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->profileSet);
}

TEST(Startup, RelativeProfileAndMissingConfigFolder) {
  for (const char* edition : {"archive", "backup", "pelorin"}) {
    const Edition& e = *findEdition(edition);
    const std::string var(e.profileVar);
    // None of these starts with a slash. "~/p" is refused too, because the tilde is not expanded.
    for (const char* value : {"relative/path", "./p", "~/p"}) {
      auto f = resolveFolders(e, envOf({{"HOME", "/home/u"}, {var, value}}));
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), var + " должен содержать абсолютный путь");
    }
    // The configuration folder is determined first, even with a profile.
    auto f = resolveFolders(e, envOf({{var, "/srv/p"}}));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "определение каталога данных: не заданы ни $XDG_CONFIG_HOME, ни $HOME");
  }
}

}  // namespace
}  // namespace molvex::app
