/*
 * Checks that a bundle's Info.plist names this application and, when a version is given, that
 * version. verifyInstallerBundleInfo reads a bounded number of bytes through the file-system layer
 * and hands them to checkBundleInfo, which parses the XML, takes the first dict under the root and
 * compares the required keys. Each required key must occur exactly once with exactly the expected
 * string; other keys are passed over.
 */
#include <pugixml.hpp>

#include <array>
#include <string>

#include "base/fill.h"
#include "selfupdate/detail/bundle_info.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {
namespace detail {
namespace {

// The text of an element: its character data and CDATA joined, as written.
std::string textOf(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& c : node.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The parse options keep white-space text, so in an indented file the direct sibling of a key is
// text and has to be stepped over. An empty node, which tests false, means that no element
// follows.
pugi::xml_node nextElement(pugi::xml_node node) {
  for (node = node.next_sibling(); node; node = node.next_sibling())
    if (node.type() == pugi::node_element) return node;
  return {};
}

Error valueError(std::string_view key) { return Error(fill(msg::kBundleValue, {key}), ErrorKind::Invalid); }

}  // namespace

Result<void> checkBundleInfo(std::string_view bytes, std::string_view identifier, std::string_view version) {
  // A cut that falls inside the root element leaves it unclosed, and the parse below then fails.
  if (bytes.size() > maxBundleInfoBytes) bytes = bytes.substr(0, maxBundleInfoBytes);
  // pugixml skips a document type declaration and never loads or expands
  // entities of its own; white space is kept so texts compare as written.
  pugi::xml_document doc;
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  if (!parsed) return fail(msg::kBadBundleInfo, ErrorKind::Invalid);
  pugi::xml_node root;
  int roots = 0;
  // pugixml accepts several elements at the top level, so the roots are counted here and anything
  // but one is refused.
  for (const pugi::xml_node& c : doc.children())
    if (c.type() == pugi::node_element) {
      root = c;
      ++roots;
    }
  if (roots != 1 || std::string_view(root.name()) != "plist") return fail(msg::kBadBundleInfo, ErrorKind::Invalid);
  pugi::xml_node dict;
  for (const pugi::xml_node& c : root.children())
    if (c.type() == pugi::node_element && std::string_view(c.name()) == "dict") {
      dict = c;
      break;
    }
  if (!dict) return fail(msg::kBadBundleInfo, ErrorKind::Invalid);

  struct Pair {
    std::string_view key;
    std::string_view value;
    bool met = false;
  };
  std::array<Pair, 5> pairs{{
      {"CFBundleExecutable", "MolvexPelorin"},
      {"CFBundleIdentifier", identifier},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", version},
      {"CFBundleVersion", version},
  }};
  // The two version keys stand last in the array, so a count of 3 leaves them out when no version
  // is asked for.
  const size_t expected = version.empty() ? 3 : 5;

  for (pugi::xml_node c = dict.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || std::string_view(c.name()) != "key") continue;
    const std::string key = textOf(c);
    Pair* pair = nullptr;
    for (size_t i = 0; i < expected; ++i)
      if (pairs[i].key == key) pair = &pairs[i];
    if (pair == nullptr) continue;
    // A second occurrence fails even with the same value, so the answer never depends on which of
    // the two a reader would take.
    if (pair->met) return fail(valueError(pair->key));
    pair->met = true;
    // The value is the element right after the key, and its text is compared untrimmed: "APPL"
    // passes for the package type, "APPL " does not.
    pugi::xml_node value = nextElement(c);
    if (!value || std::string_view(value.name()) != "string" || textOf(value) != pair->value)
      return fail(valueError(pair->key));
  }
  for (size_t i = 0; i < expected; ++i)
    if (!pairs[i].met) return fail(msg::kBundleInfoIncomplete, ErrorKind::Invalid);
  return {};
}

}  // namespace detail

Result<void> verifyInstallerBundleInfo(const std::string& bundle, std::string_view version) {
  const std::string path = bundle + "/Contents/Info.plist";
  auto fd = openInstallerFile(path);
  if (!fd) return fail(fd.error().withText(msg::kNoBundleInfo));
  std::string bytes(detail::maxBundleInfoBytes, '\0');
  size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until a read gives 0 bytes or
  // the buffer is full. Bytes past the limit are not read.
  while (got < bytes.size()) {
    auto n = fs::current().read(*fd, bytes.data() + got, bytes.size() - got);
    if (!n) return fail(n.error().withText(msg::kNoBundleInfo));
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return detail::checkBundleInfo(bytes, bundleIdentifier(), version);
}

}  // namespace molvex::selfupdate
