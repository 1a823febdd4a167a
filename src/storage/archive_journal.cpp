// The names and files of issued bundles and the issue form of the page.
#include "storage/archive_journal.h"

#include "storage/archive_issues.h"

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/fs/layer.h"
#include "storage/app.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

constexpr std::string_view kForbiddenNameChars = "/\\:*?\"<>|";

}  // namespace

std::string cleanBundleNumber(std::string_view number) {
  std::string out;
  out.reserve(number.size());
  for (char c : number) {
    // char may be signed: without the cast the bytes of non-ASCII UTF-8 letters could be negative,
    // fall below 32 and turn into underscores.
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 32 || kForbiddenNameChars.find(c) != std::string_view::npos ? '_' : c);
  }
  // Points and spaces are cut from both ends only after the replacement: " A/1:2. " first becomes
  // " A_1_2. " and then "A_1_2". A number of nothing but points and spaces gives an empty text.
  size_t begin = out.find_first_not_of(". ");
  if (begin == std::string::npos) return {};
  size_t end = out.find_last_not_of(". ");
  return out.substr(begin, end - begin + 1);
}

std::string bundleName(std::string_view number, int64_t version, SystemTime at) {
  std::string clean = cleanBundleNumber(number), v = std::to_string(version), t = formatLocalCompact(at);
  return msg::fill(msg::kBundleName, {clean, v, t});
}

std::string shortenBundleNumber(std::string_view number, size_t maxBytes) {
  return std::string(cutUTF8(number, maxBytes));
}

Result<std::string> folderBundlePath(const std::string& folder, const archive::Entry& entry, SystemTime now) {
  // The folder comes from the page: only an existing folder itself, never a
  // link to one somewhere else.
  auto st = fs::current().lstat(folder);
  // lstat reports a link as a link, so it fails the type test; a folder that can't be examined
  // gets the same refusal.
  if (!st || st->type != fs::FileType::Folder) return fail(msg::kCopiesFolderNotDir, ErrorKind::Invalid);
  // Shortening before cleaning keeps the byte limit, because cleaning replaces one byte by one
  // byte and otherwise only trims.
  std::string name = bundleName(shortenBundleNumber(entry.Number, kMaxFolderBundleNumberBytes), entry.Version, now);
  // Relies on bundleName ending in these four bytes; a change of msg::kBundleName must keep them.
  // "N.zip" becomes "N-", the random characters and ".zip", so copies made at the same time get
  // different names.
  name.resize(name.size() - 4);  // ".zip"
  name += "-";
  name += randomLowerBase32(kBundleSuffixChars);
  name += ".zip";
  // Only the path is built; no file is created or reserved here.
  return path::join({folder, name});
}

Result<archive::IssueRequest> decodeIssueRequest(const json::Value& v) {
  Error bad(msg::kBadIssueInput, ErrorKind::Invalid);
  if (!v.isObject()) return fail(bad);
  const json::Object& o = v.asObject();
  if (!json::onlyKeys(o, {"recipient", "basis", "documents"})) return fail(bad);
  archive::IssueRequest r;
  for (auto [key, out] : {std::pair{"recipient", &r.Recipient}, std::pair{"basis", &r.Basis}}) {
    const json::Value* x = o.find(key);
    if (!x || x->isNull()) continue;
    if (!x->isString()) return fail(bad);
    *out = x->asString();
  }
  if (const json::Value* docs = o.find("documents"); docs && !docs->isNull()) {
    if (!docs->isArray()) return fail(bad);
    // Engages the optional before the loop, so an empty list stays distinct from an absent one.
    r.Documents.emplace();
    for (const json::Value& d : docs->asArray()) {
      if (!d.isString()) return fail(bad);
      r.Documents->push_back(d.asString());
    }
  }
  return r;
}

json::Value toJSON(const archive::IssueResult& r) { return json::Object{{"path", r.Path}, {"issueId", r.IssueID}}; }

}  // namespace molvex::storage
