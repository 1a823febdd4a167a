#include "backup/list_reader.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Every entry is read into the room of its level, which the next entry at
// that level reuses: a walk costs no allocation per entry once the room of
// each level has grown to its longest path.
class ListDecoder {
 public:
  ListDecoder(Reader& source, const ListVisitor& visit)
      : tokens_([&source](char* buf, size_t n) { return source.read(buf, n); },
                {.window = kWindow, .maxDepth = kJSONDepth}),
        visit_(visit) {}

  // One array at a level: whether it held entries, their common folder part
  // then being common(level).
  Result<bool> array(int level);
  const std::string& common(int level) const { return levels_[static_cast<size_t>(level)].common; }
  // The next token; the tokenizer's own refusals in the list's words.
  Result<json::Token> next();

 private:
  struct Level {
    FileItem item;       // the entry being read at this level
    std::string common;  // the folder part of the entries of its array
  };
  Level& level(int at) {
    if (levels_.size() <= static_cast<size_t>(at)) levels_.resize(static_cast<size_t>(at) + 1);
    return levels_[static_cast<size_t>(at)];
  }
  // One entry at a level: its path, valid until the next entry there.
  Result<std::string_view> entry(int level);
  Result<void> skipValue(json::Token first);

  json::PullReader tokens_;
  const ListVisitor& visit_;
  std::vector<Level> levels_;
};

Result<json::Token> ListDecoder::next() {
  auto t = tokens_.next();
  if (t) return t;
  if (t.error().is(json::ErrPullTokenTooLong)) return fail(msg::kListFieldTooLong, ErrorKind::Invalid);
  if (t.error().is(json::ErrPullSyntax) || t.error().is(json::ErrPullTooDeep)) return fail(ErrList);
  return t;
}

Result<bool> ListDecoder::array(int at) {
  if (at > kMaxListLevel) return fail(msg::kListTooDeep, ErrorKind::Invalid);
  auto t = next();
  if (!t) return fail(t.error());
  if (*t != json::Token::ArrayStart) return fail(ErrList);
  bool any = false;
  for (;;) {
    t = next();
    if (!t) return fail(t.error());
    if (*t == json::Token::ArrayEnd) return any;
    if (*t != json::Token::ObjectStart) return fail(ErrList);
    auto path = entry(at);
    if (!path) return fail(path.error());
    std::string_view folder = folderOf(*path);
    // The entry's children, read in between, may have grown the levels.
    std::string& common = level(at).common;
    if (!any) {
      common.assign(folder);
      any = true;
    } else if (common != folder) {
      return fail(ErrList);
    }
  }
}

Result<std::string_view> ListDecoder::entry(int at) {
  constexpr unsigned kPath = 1, kSize = 2, kMtime = 4, kIsDir = 8, kChildren = 16, kAll = 31;
  unsigned seen = 0;
  level(at).item.path.clear();
  bool folder = false;
  bool children = false;
  for (;;) {
    auto t = next();
    if (!t) return fail(t.error());
    if (*t == json::Token::ObjectEnd) break;
    // Inside an object the tokenizer hands out only names and the end.
    const std::string& name = tokens_.text();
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
      children = MX_TRY(array(at + 1));
      continue;
    }
    auto v = next();
    if (!v) return fail(v.error());
    FileItem& item = level(at).item;
    switch (bit) {
      case kPath:
        // Any other value leaves the path empty, which the end refuses.
        if (*v != json::Token::String) return fail(ErrList);
        item.path.assign(tokens_.text());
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
  const FileItem& item = level(at).item;
  if (seen != kAll || item.path.empty() || item.size < 0 || item.mtime <= 0) return fail(ErrList);
  if (children && (!folder || common(at + 1) != item.path)) return fail(ErrList);
  MX_CHECK(visit_(item, folder));
  return std::string_view(item.path);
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
  auto any = decoder.array(0);
  if (!any) return fail(any.error().wrap(msg::kListRead));
  if (*any && decoder.common(0) != ".") return fail(ErrList);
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
