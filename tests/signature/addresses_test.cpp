// The signature services' address and code checks, one table for both
// address checks: "-" marks a refusal with the check's own sentence.
#include "signature/addresses.h"

#include <gtest/gtest.h>

#include "signature/messages.h"

namespace molvex::signature {
namespace {

// Folds a result into one string so that a single table column can hold either the normalized
// value or a refusal. A refusal with the wrong sentence still returns "-", but has already failed
// the test here.
template <class T>
std::string answer(const Result<T>& r, const char* refusal) {
  if (r) return *r;
  // EXPECT, not ASSERT: the fatal form returns void and would not compile in a function returning
  // a string.
  EXPECT_EQ(r.error().text(), refusal);
  return "-";
}

TEST(ServiceAddresses, OneTableForBothChecks) {
  // The prefix is 22 bytes long, so the whole address is exactly 2,048 bytes, the longest the
  // enhancement check takes.
  const std::string longPath = "https://s.example.com/" + std::string(2048 - 22, 'a');
  struct Case {
    std::string in;
    std::string tsa, enhance;
  };
  // The rows show what normalizing changes: outer blanks go, the scheme becomes lower case and
  // non-ASCII path letters are percent-encoded, while the case of host and path stays. Blank input
  // is accepted as an empty address, not refused. Blanks inside an address are refused, Unicode
  // ones included.
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"  HTTP://tsa.example.com/tsp?x=1 ", "http://tsa.example.com/tsp?x=1", "-"},
      {"HTTPS://crypto.example.com:9443", "https://crypto.example.com:9443", "https://crypto.example.com:9443"},
      {"HtTpS://Host.Example.com/Path", "https://Host.Example.com/Path", "https://Host.Example.com/Path"},
      {" https://crypto.example.com/enhance\n", "https://crypto.example.com/enhance",
       "https://crypto.example.com/enhance"},
      {"https://tsa.example.com", "https://tsa.example.com", "https://tsa.example.com"},
      {"http://crypto.example.com", "http://crypto.example.com", "-"},
      // A bare "?" is a query: allowed for the time stamps, not for enhancement.
      {"https://tsa.example.com?", "https://tsa.example.com?", "-"},
      {"https://tsa.example.com/?", "https://tsa.example.com/?", "-"},
      {"https://crypto.example.com/?a=1", "https://crypto.example.com/?a=1", "-"},
      {"ftp://tsa.example.com", "-", "-"},
      {"FTP://tsa.example.com", "-", "-"},
      {"file:///etc/passwd", "-", "-"},
      {"mailto:tsa@example.com", "-", "-"},
      {"https:tsa.example.com", "-", "-"},
      {"tsa.example.com", "-", "-"},
      {"//tsa.example.com", "-", "-"},
      // One slash after the scheme, or three, leave no host.
      {"https:/tsa.example.com/x", "-", "-"},
      {"http:/tsa.example.com", "-", "-"},
      {"https:///path", "-", "-"},
      {"https://", "-", "-"},
      {"https://:443/x", "-", "-"},
      {"https://user@tsa.example.com", "-", "-"},
      {"https://a:b@crypto.example.com", "-", "-"},
      {"https://:pw@crypto.example.com", "-", "-"},
      {"https://@crypto.example.com", "-", "-"},
      {"https://tsa.example.com/#x", "-", "-"},
      {"https://tsa.example.com#", "-", "-"},
      {"https://tsa.example.com/?q=#", "-", "-"},
      {"https://tsa.example.com:8777/a b", "-", "-"},
      {"https://crypto.example.com/a\tb", "-", "-"},
      {"https://tsa.example.com/a\u00a0b", "-", "-"},
      {"https://tsa.example.com/a\u2003b", "-", "-"},
      {"https://tsa.example.com/?a=1 2", "-", "-"},
      {"https://tsa.example.com/путь", "https://tsa.example.com/%D0%BF%D1%83%D1%82%D1%8C",
       "https://tsa.example.com/%D0%BF%D1%83%D1%82%D1%8C"},
      {"https://tsa.example.com/%zz", "-", "-"},
      {"https://[::1]:8443/tsp", "https://[::1]:8443/tsp", "https://[::1]:8443/tsp"},
      // Only the enhancement address has a length limit, 2,048 bytes after
      // trimming.
      {longPath, longPath, longPath},
      {" " + longPath + " ", longPath, longPath},
      {longPath + "b", longPath + "b", "-"},
      {"https://tsa.example.com/" + std::string(10000, 'p'), "https://tsa.example.com/" + std::string(10000, 'p'), "-"},
  };
  // Stops the test if the prefix is edited without its 22, since the length rows would then no
  // longer sit on the limit.
  ASSERT_EQ(longPath.size(), 2048u);
  for (const Case& c : cases) {
    // Cut short so that a failure does not print the 10,000-byte path.
    SCOPED_TRACE(c.in.substr(0, 80));
    EXPECT_EQ(answer(NormalizeTSAURL(c.in),
                     "укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента"),
              c.tsa);
    // One sentence covers every refusal of this check, so an address that is too long gets the
    // same text as one with a query.
    EXPECT_EQ(
        answer(NormalizeEnhanceURL(c.in), "укажите полный HTTPS-адрес службы усиления без логина, пароля и параметров"),
        c.enhance);
  }
}

// A code is trimmed first and measured after: 256 characters with three blanks around them are 259
// bytes and still pass. What remains may hold '!' to '~' only, so an inner space, 0x7f and
// non-ASCII letters are refused under either limit. "ключ" is just 8 bytes in UTF-8, so its
// refusal comes from its characters, not its length.
TEST(ServiceAddresses, AccessCodes) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;  // "-": refused
  } cases[] = {
      {"  abc!~  ", kCryptoServerCodeLimit, "abc!~"},
      {"", kCryptoServerCodeLimit, ""},
      {" \n", kCryptoServerCodeLimit, ""},
      {std::string(256, 'x'), kCryptoServerCodeLimit, std::string(256, 'x')},
      {"  " + std::string(256, 'x') + "\t", kCryptoServerCodeLimit, std::string(256, 'x')},
      {std::string(257, 'x'), kCryptoServerCodeLimit, "-"},
      {std::string(4096, 'k'), kArchiveServerCodeLimit, std::string(4096, 'k')},
      {std::string(4097, 'k'), kArchiveServerCodeLimit, "-"},
      {"a b", kCryptoServerCodeLimit, "-"},
      {"a\tb", kCryptoServerCodeLimit, "-"},
      {"ключ", kCryptoServerCodeLimit, "-"},
      {"code\x7f", kCryptoServerCodeLimit, "-"},
      {"code\u00e9", kArchiveServerCodeLimit, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(answer(normalizeAccessCode(c.in, c.limit), "проверьте код доступа к службе усиления"), c.want);
  }
  // This function takes no limit argument, so both sides of its built-in one are tried: 256 passes
  // and 257 is refused. The dereference relies on the first call succeeding, and error() on the
  // second failing.
  EXPECT_EQ(*NormalizeEnhanceAccessCode(std::string(256, 'c')), std::string(256, 'c'));
  EXPECT_EQ(NormalizeEnhanceAccessCode(std::string(257, 'c')).error().text(), msg::kEnhanceAccessCode);
}

}  // namespace
}  // namespace molvex::signature
