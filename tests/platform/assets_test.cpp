/*
 * Checks the table of page files built into the program: exact-path lookup, order, uniqueness,
 * MIME types and font signatures, and that no link reachable from the main page leads to a missing
 * file. The last test walks breadth-first from /index.html. findAsset supplies the bytes of a
 * file, references pulls the links out with one expression per extension, and resolve turns each
 * link into the absolute path that findAsset expects. expectedType holds its own copy of the
 * extension mapping, so a type changed in the table has to be changed here too.
 */
#include "platform/assets.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace molvex::platform {
namespace {

// "/assets/index.css" + "./fonts/a.woff2" -> "/assets/fonts/a.woff2".
std::string resolve(std::string_view from, std::string ref) {
  // Query and fragment go first, or a slash inside them would be taken for a path separator.
  if (const auto cut = ref.find_first_of("?#"); cut != std::string::npos) ref.resize(cut);
  // The base is the folder without its trailing slash: "/assets/index.css" gives "/assets", and
  // "/index.html" gives an empty string.
  std::string base = ref.starts_with('/') ? "" : std::string(from.substr(0, from.rfind('/')));
  std::deque<std::string> parts;
  const std::string joined = base + "/" + ref;
  for (size_t pos = 0; pos <= joined.size();) {
    size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(pos, end - pos);
    if (part == "..") {
      // A ".." at the root is dropped: "../x.js" seen from "/index.html" becomes "/x.js".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out;
}

// Local references of one page file: src/href in pages, url() in style
// sheets, static and dynamic imports in scripts.
std::vector<std::string> references(const Asset& asset) {
  // The leading \s keeps attributes such as data-src from matching.
  static const re2::RE2 htmlRef(R"re(\s(?:src|href)\s*=\s*["']([^"']+)["'])re");
  static const re2::RE2 cssRef(R"re(url\(\s*["']?([^"')\s]+)["']?\s*\))re");
  // Only specifiers that begin with ./ or ../ match, so bare module names are not looked up as
  // files.
  static const re2::RE2 jsRef(R"re((?:\bfrom|\bimport)\s*\(?\s*["'](\.{1,2}/[^"']+)["'])re");
  const re2::RE2* re = nullptr;
  if (asset.path.ends_with(".html")) re = &htmlRef;
  if (asset.path.ends_with(".css")) re = &cssRef;
  if (asset.path.ends_with(".js")) re = &jsRef;
  std::vector<std::string> out;
  // Fonts, images and other types are leaves of the walk.
  if (re == nullptr) return out;
  re2::StringPiece rest(asset.data.data(), asset.data.size());
  std::string ref;
  // Each match is consumed from rest, so the loop moves on even when the link is skipped below.
  while (re2::RE2::FindAndConsume(&rest, *re, &ref)) {
    if (ref.starts_with('#') || ref.starts_with("data:") || ref.find("://") != std::string::npos) continue;
    out.push_back(resolve(asset.path, ref));
  }
  return out;
}

std::string_view expectedType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

TEST(Assets, PagesAreEmbeddedAsHtml) {
  for (const std::string_view path : {"/index.html", "/pelorin.html"}) {
    const Asset* page = findAsset(path);
    ASSERT_NE(page, nullptr) << path;
    EXPECT_EQ(page->path, path);
    EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
    EXPECT_TRUE(page->data.starts_with("<!doctype html>")) << path;
    EXPECT_NE(page->data.find("http-equiv=\"Content-Security-Policy\""), std::string_view::npos) << path;
  }
  // Lookup does not add the leading slash, map "/" to a page or strip a query; a caller has to do
  // that first.
  EXPECT_EQ(findAsset("index.html"), nullptr);
  EXPECT_EQ(findAsset("/"), nullptr);
  EXPECT_EQ(findAsset("/index.html?about=1"), nullptr);
  EXPECT_EQ(findAsset(""), nullptr);
}

TEST(Assets, TableIsSortedAndTyped) {
  const auto assets = allAssets();
  ASSERT_FALSE(assets.empty());
  // is_sorted accepts equal neighbours, so the set below is what finds duplicates.
  EXPECT_TRUE(
      std::is_sorted(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  std::set<std::string_view> seen;
  for (const Asset& asset : assets) {
    EXPECT_TRUE(seen.insert(asset.path).second) << "duplicate " << asset.path;
    // Addresses are compared, not contents: allAssets has to expose the very entries that
    // findAsset returns.
    EXPECT_EQ(findAsset(asset.path), &asset) << asset.path;
    // Reads one byte past the view on purpose: the table has to keep a NUL after the data of each
    // asset.
    EXPECT_EQ(asset.data.data()[asset.data.size()], '\0') << asset.path;
    EXPECT_EQ(asset.mimeType, expectedType(asset.path)) << asset.path;
    if (asset.path.ends_with(".woff2")) {
      EXPECT_TRUE(asset.data.starts_with("wOF2")) << asset.path;
    } else if (asset.path.ends_with(".woff")) {
      EXPECT_TRUE(asset.data.starts_with("wOFF")) << asset.path;
    }
  }
  const Asset* font = findAsset("/assets/fonts/inter-cyrillic-400-normal.woff2");
  ASSERT_NE(font, nullptr);
  EXPECT_GT(font->data.size(), 1000u);
}

// Everything index.html pulls in, directly or through its style sheets and
// script chunks, is embedded.
TEST(Assets, EveryReferenceFromTheMainPageIsEmbedded) {
  std::deque<std::string> queue{"/index.html"};
  std::set<std::string> visited;
  while (!queue.empty()) {
    const std::string path = queue.front();
    queue.pop_front();
    // Chunks may share or import each other in a cycle; a path already seen is not expanded again.
    if (!visited.insert(path).second) continue;
    const Asset* asset = findAsset(path);
    ASSERT_NE(asset, nullptr) << path << " is referenced but not embedded";
    for (auto& ref : references(*asset)) queue.push_back(std::move(ref));
  }
  // If the expressions stopped matching, the walk would end at /index.html and find nothing
  // missing; these three paths prove that it went through scripts, styles and fonts.
  EXPECT_TRUE(visited.contains("/assets/index.js"));
  EXPECT_TRUE(visited.contains("/assets/index.css"));
  EXPECT_TRUE(visited.contains("/assets/fonts/inter-latin-400-normal.woff2"));
}

}  // namespace
}  // namespace molvex::platform
