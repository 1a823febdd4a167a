// One table of awkward addresses through every address check: the server
// origin of the settings, the pull's endpoint, and the two signature service
// addresses. "-" marks a refusal with the check's own sentence.
#include <gtest/gtest.h>

#include "archivepull/remote.h"
#include "base/server_domain.h"
#include "signature/addresses.h"
#include "storage/addresses.h"

namespace molvex {
namespace {

template <class T>
std::string answer(const Result<T>& r, const char* refusal) {
  if (r) return *r;
  EXPECT_EQ(r.error().text(), refusal);
  return "-";
}

TEST(AddressTable, EveryCheckGivesItsAnswer) {
  const std::string suffix(defaultServerDomain());
  const std::string path = archivepull::kEndpointPath;
  struct Case {
    std::string in;
    std::string origin, endpoint, tsa, enhance;
  };
  const Case cases[] = {
      {"https://lab.example.com", "https://lab.example.com", "https://lab.example.com" + path,
       "https://lab.example.com", "https://lab.example.com"},
      {"HTTPS://Lab.Example.com/", "https://lab.example.com", "https://Lab.Example.com" + path,
       "https://Lab.Example.com/", "https://Lab.Example.com/"},
      {"HTTP://lab.example.com", "https://lab.example.com", "-", "http://lab.example.com", "-"},
      {"https:/host/x", "-", "-", "-", "-"},
      {"https:///host/x", "-", "-", "-", "-"},
      {"https://lab.example.com?", "https://lab.example.com", "-", "https://lab.example.com?", "-"},
      {"https://lab.example.com/?", "https://lab.example.com", "-", "https://lab.example.com/?", "-"},
      {"https://lab.example.com/x?a=1", "https://lab.example.com", "-", "https://lab.example.com/x?a=1", "-"},
      {"https://user@lab.example.com", "-", "-", "-", "-"},
      {"https://user:pw@lab.example.com/", "-", "-", "-", "-"},
      {"https://lab.example.com/#top", "https://lab.example.com", "-", "-", "-"},
      {"https://lab.example.com#", "https://lab.example.com", "-", "-", "-"},
      {"https://lab example.com", "-", "-", "-", "-"},
      {"https://lab.example.com/a b", "-", "-", "-", "-"},
      {"lab", "https://lab." + suffix, "https://lab." + suffix + path, "-", "-"},
      {"lab:0443", "https://lab." + suffix + ":0443", "https://lab:0443" + path, "-", "-"},
      {"https://lab:8443/tsp", "https://lab." + suffix + ":8443", "-", "https://lab:8443/tsp", "https://lab:8443/tsp"},
      // The endpoint's host and port follow the origin's rules.
      {"https://lab:", "-", "-", "https://lab:", "https://lab:"},
      {"https://lab:0", "-", "-", "https://lab:0", "https://lab:0"},
      {"https://lab:65536", "-", "-", "https://lab:65536", "https://lab:65536"},
      {"https://[::1]:8443", "https://[::1]:8443", "https://[::1]:8443" + path, "https://[::1]:8443",
       "https://[::1]:8443"},
      {"https://[FE80::1]", "https://[fe80::1]", "https://[FE80::1]" + path, "https://[FE80::1]", "https://[FE80::1]"},
      {"https://[zz]", "-", "-", "-", "-"},
      {"https://10.0.0.5", "https://10.0.0.5", "https://10.0.0.5" + path, "https://10.0.0.5", "https://10.0.0.5"},
      {"//lab.example.com", "https://lab.example.com", "-", "-", "-"},
      {"ftp://lab.example.com", "-", "-", "-", "-"},
      {"https://lab.example.com/п", "https://lab.example.com", "-", "https://lab.example.com/%D0%BF",
       "https://lab.example.com/%D0%BF"},
      {"https://-lab.example.com", "-", "-", "https://-lab.example.com", "https://-lab.example.com"},
      {"https://", "-", "-", "-", "-"},
      {"mailto:x@y", "-", "-", "-", "-"},
      // Where the host rules of the services part from the origin's.
      {"https://lab%41.example.com", "-", "-", "https://lab%41.example.com", "https://lab%41.example.com"},
      {"https://a:b:80", "-", "-", "-", "-"},
      {"https://[fe80::1%25eth0]", "-", "-", "-", "-"},
      {"https://lab.example.com/a%2Fb", "https://lab.example.com", "-", "https://lab.example.com/a%2Fb",
       "https://lab.example.com/a%2Fb"},
      {"https://lab.example.com/a\"b<c>", "https://lab.example.com", "-", "https://lab.example.com/a%22b%3Cc%3E",
       "https://lab.example.com/a%22b%3Cc%3E"},
      {"https://lab.example.com/%zz", "https://lab.example.com", "-", "-", "-"},
      {"https://lab.example.com/?a=%zz", "https://lab.example.com", "-", "-", "-"},
      {"https://lab.example.com/?a=%41&b=п", "https://lab.example.com", "-", "https://lab.example.com/?a=%41&b=п", "-"},
      {"https://lab.example.com:/x", "-", "-", "https://lab.example.com:/x", "https://lab.example.com:/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(answer(storage::serverOrigin(c.in), "укажите домен или HTTP-адрес Molvex без логина и пароля"), c.origin);
    EXPECT_EQ(answer(archivepull::endpointFor(c.in), "укажите адрес сервера Molvex по HTTPS"), c.endpoint);
    EXPECT_EQ(answer(signature::NormalizeTSAURL(c.in),
                     "укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента"),
              c.tsa);
    EXPECT_EQ(answer(signature::NormalizeEnhanceURL(c.in),
                     "укажите полный HTTPS-адрес службы усиления без логина, пароля и параметров"),
              c.enhance);
  }
}

}  // namespace
}  // namespace molvex
