// One table of awkward addresses through the agent's origin checks: an
// allowed origin typed into the settings, and the bridge's Origin header
// admitted against that same setting. "-" marks a refusal.
#include <gtest/gtest.h>

#include "pelorin/wire/origins.h"
#include "pelorin/desktop/settings.h"

namespace molvex::pelorin {
namespace {

// The one refusal text expected for every bad address. setting() compares against it, so a refusal
// with another message fails the test even where the table has "-".
constexpr const char* kRefused = "В списке источников укажите HTTPS-адреса без пути и параметров";

// Runs one typed address through normalize() and folds the outcome into a string the table can
// hold: "-" for an error, the stored origin for success, and "" when success leaves anything but
// exactly one entry. It uses EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value.
std::string setting(const std::string& typed) {
  DesktopSettings s;
  s.allowedOrigins = std::vector<std::string>{typed};
  auto r = s.normalize();
  if (!r) {
    EXPECT_EQ(r.error().text(), kRefused);
    return "-";
  }
  // The empty address ends here: it is no error, yet it leaves no single origin, so its row
  // expects "" and not "-".
  if (!s.allowedOrigins || s.allowedOrigins->size() != 1) return "";
  return s.allowedOrigins->front();
}

TEST(OriginTable, EveryCheckGivesItsAnswer) {
  const std::string maker(makerDomain());
  struct Case {
    std::string in;
    std::string setting;  // the normalised allowed origin
    bool header;          // the Origin header admitted with the setting as typed
  };
  const Case cases[] = {
      {"https://lab.example.com", "https://lab.example.com", true},
      {"HTTPS://Lab.Example.com/", "https://lab.example.com", true},
      {"HTTP://lab.example.com", "-", false},
      {"https:/host/x", "-", false},
      {"https:///host/x", "-", false},
      {"https://lab.example.com?", "-", false},
      {"https://lab.example.com/?", "-", false},
      {"https://lab.example.com/x?a=1", "-", false},
      {"https://user@lab.example.com", "-", false},
      {"https://user:pw@lab.example.com/", "-", false},
      {"https://lab.example.com/#top", "-", false},
      {"https://lab.example.com#", "https://lab.example.com", true},  // an empty fragment is none
      {"https://lab example.com", "-", false},
      {"https://lab.example.com/a b", "-", false},
      {"lab", "-", false},
      {"lab:0443", "-", false},
      {"https://lab:8443/tsp", "-", false},
      {"https://lab:", "https://lab:", true},
      {"https://lab:0", "https://lab:0", true},
      {"https://lab:65536", "https://lab:65536", true},
      {"https://lab:x", "-", false},
      {"https://[::1]:8443", "https://[::1]:8443", true},
      {"https://[FE80::1]", "https://[fe80::1]", true},
      {"https://[zz]", "https://[zz]", true},
      {"https://[fe80::1%25eth0]", "https://[fe80::1%eth0]", true},
      {"https://10.0.0.5", "https://10.0.0.5", true},
      {"//lab.example.com", "-", false},
      {"ftp://lab.example.com", "-", false},
      {"https://lab.example.com/п", "-", false},
      {"https://lab.example.com/%2F", "-", false},
      {"https://-lab.example.com", "https://-lab.example.com", true},
      {"https://lab%41.example.com", "-", false},
      {"https://lab%D0%BF.example.com", "https://labп.example.com", true},
      {"https://a:b:80", "https://a:b:80", true},
      {"https://", "-", false},
      {"mailto:x@y", "-", false},
      {"http://localhost:3000", "-", true},
      {"http://127.0.0.1:8080/", "-", true},
      {"https://LAB." + maker, "https://lab." + maker, true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(setting(c.in), c.setting);
    EXPECT_EQ(allowedOrigin(c.in, {c.in}), c.header);
  }
}

}  // namespace
}  // namespace molvex::pelorin
