#include "backup/list_reader.h"

#include <optional>
#include <string>
#include <string_view>

#include "backup/detail/entry_source.h"
#include "backup/messages.h"
#include "backup/zip_answer.h"
#include "base/json_pull.h"

namespace molvex::backup {

const Error ErrList{msg::kList, ErrorKind::Invalid};

namespace {

constexpr size_t kWindow = 65'536;
// The JSON nesting of the deepest list: an array and an entry object per
// level, and below them a skipped value of up to kMaxListLevel.
constexpr size_t kJSONDepth = 2 * (kMaxListLevel + 1) + kMaxListLevel + 2;

// Everything before the last "/", or "." when there is none.
std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

class ListDecoder {
 public:
  ListDecoder(Reader& source, const ListVisitor& visit)
      : tokens_([&source](char* buf, size_t n) { return source.read(buf, n); },
                {.window = kWindow, .maxDepth = kJSONDepth}),
        visit_(visit) {}

  // One array at a level: the common folder part of its entries, nothing
  // when it has none.
  Result<std::optional<std::string>> array(int level);
  // The next token; the tokenizer's own refusals in the list's words.
  Result<json::Token> next();

 private:
  Result<std::string> entry(int level);
  Result<void> skipValue(json::Token first);

  json::PullReader tokens_;
  const ListVisitor& visit_;
};

Result<json::Token> ListDecoder::next() {
  auto t = tokens_.next();
  if (t) return t;
  if (t.error().is(json::ErrPullTokenTooLong)) return fail(msg::kListFieldTooLong, ErrorKind::Invalid);
  if (t.error().is(json::ErrPullSyntax) || t.error().is(json::ErrPullTooDeep)) return fail(ErrList);
  return t;
}

Result<std::optional<std::string>> ListDecoder::array(int level) {
  if (level > kMaxListLevel) return fail(msg::kListTooDeep, ErrorKind::Invalid);
  auto t = next();
  if (!t) return fail(t.error());
  if (*t != json::Token::ArrayStart) return fail(ErrList);
  std::optional<std::string> common;
  for (;;) {
    t = next();
    if (!t) return fail(t.error());
    if (*t == json::Token::ArrayEnd) return common;
    if (*t != json::Token::ObjectStart) return fail(ErrList);
    auto path = entry(level);
    if (!path) return fail(path.error());
    std::string_view folder = folderOf(*path);
    if (!common) {
      common = std::string(folder);
    } else if (*common != folder) {
      return fail(ErrList);
    }
  }
}

Result<std::string> ListDecoder::entry(int level) {
  constexpr unsigned kPath = 1, kSize = 2, kMtime = 4, kIsDir = 8, kChildren = 16, kAll = 31;
  unsigned seen = 0;
  FileItem item;
  bool folder = false;
  std::optional<std::string> children;
  for (;;) {
    auto t = next();
    if (!t) return fail(t.error());
    if (*t == json::Token::ObjectEnd) break;
    // Inside an object the tokenizer hands out only names and the end.
    const std::string name = tokens_.text();
    unsigned bit = name == "path"       ? kPath
                   : name == "size"     ? kSize
                   : name == "mtime"    ? kMtime
                   : name == "is_dir"   ? kIsDir
                   : name == "children" ? kChildren
                                        : 0;
    if (bit == 0) {
      auto first = next();
      if (!first) return fail(first.error());
      MX_CHECK(skipValue(*first));
      continue;
    }
    if ((seen & bit) != 0) return fail(ErrList);
    seen |= bit;
    if (bit == kChildren) {
      auto common = array(level + 1);
      if (!common) return fail(common.error());
      children = std::move(*common);
      continue;
    }
    auto v = next();
    if (!v) return fail(v.error());
    switch (bit) {
      case kPath:
        // Any other value leaves the path empty, which the end refuses.
        if (*v != json::Token::String) return fail(ErrList);
        item.path = tokens_.text();
        break;
      case kSize:
      case kMtime: {
        auto n = *v == json::Token::Number ? tokens_.int64() : std::nullopt;
        if (!n) return fail(ErrList);
        (bit == kSize ? item.size : item.mtime) = *n;
        break;
      }
      default:
        if (*v != json::Token::True && *v != json::Token::False) return fail(ErrList);
        folder = *v == json::Token::True;
        break;
    }
  }
  if (seen != kAll || item.path.empty() || item.size < 0 || item.mtime <= 0) return fail(ErrList);
  if (children && (!folder || *children != item.path)) return fail(ErrList);
  MX_CHECK(visit_(item, folder));
  return std::move(item.path);
}

Result<void> ListDecoder::skipValue(json::Token first) {
  int count = 0;
  json::Token t = first;
  for (;;) {
    if (t == json::Token::ArrayStart || t == json::Token::ObjectStart) {
      if (++count > kMaxListLevel) return fail(ErrList);
    } else if (t == json::Token::ArrayEnd || t == json::Token::ObjectEnd) {
      --count;
    }
    if (count == 0) return {};
    auto n = next();
    if (!n) return fail(n.error());
    t = *n;
  }
}

}  // namespace

Result<void> readList(const Context& ctx, Reader& source, const ListVisitor& visit) {
  ContextReader cancellable(ctx, source);
  ListDecoder decoder(cancellable, visit);
  auto common = decoder.array(0);
  if (!common) return fail(common.error().wrap(msg::kListRead));
  if (*common && **common != ".") return fail(ErrList);
  auto t = decoder.next();
  if (!t) return fail(t.error());
  if (*t != json::Token::End) return fail(ErrList);
  return ctx.check();
}

Result<void> readListZIP(const Context& ctx, const zip::Reader& zip, const ListVisitor& visit) {
  const auto& entries = zip.entries();
  if (entries.size() != 1 || entries[0].name != "backup.json" || entries[0].type() != zip::EntryType::Regular) {
    return fail(ErrList);
  }
  if (entries[0].uncompressedSize > kMaxListBytes) return fail(msg::kListTooLarge, ErrorKind::Invalid);
  auto entry = zip.open(entries[0]);
  if (!entry) return fail(entry.error());
  reportProgress(ctx, {.stage = "readingList"});
  detail::EntrySource source(*entry);
  return readList(ctx, source, visit);
}

Result<void> getList(const Context& ctx, const SyncClient& client, const fs::Root& root, const ListVisitor& visit) {
  return withZIP(ctx, client, root, "getListFile", {}, kMaxListZIPBytes, {.stage = "downloadingList"},
                 [&](const zip::Reader& zip, const PackDownload&) { return readListZIP(ctx, zip, visit); });
}

}  // namespace molvex::backup
