/*
 * Parses, checks and digests package manifests, and checks a package ZIP against the manifest it
 * carries. The path-taking inspectPackage opens the archive and hands it to the reader overload,
 * which indexes the entry names, calls readManifest, hashes each listed file through
 * verifyZIPFile, refuses entries that nothing accounts for and finally takes the digest. The order
 * matters: names and declared sizes are settled before any content is read, and the manifest is
 * validated before its digests are compared. The digest is taken of canonical JSON that does not
 * depend on the order of the files. A text buffer per thread is the only state that changes
 * between calls.
 */
#include "archive/detail/manifest.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "archive/detail/codec.h"
#include "archive/detail/record.h"
#include "archive/detail/record_view.h"
#include "archive/messages.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"

namespace molvex::archive::detail {

namespace {

const std::string kManifest(kManifestName);

// A document with any of these five set is refused by validateDocuments, so an accepted manifest
// leaves them all at their defaults.
bool localMemberSet(const Document& d) {
  return d.Local || d.SignedAt.has_value() || !d.SignedBy.empty() || !d.Thumbprint.empty() || !d.Format.empty();
}

// An empty kind passes, so a file needs no "kind". The comparison is exact: "Scan" is refused.
bool knownKind(std::string_view k) {
  return k.empty() || k == "scan" || k == "signature" || k == "attachment" || k == "electronic";
}

// The lambda gets the position of a member in the name list, so the list and the case labels have
// to change together; default stands for position 6, "actPresent". Ranges and required values are
// left to readManifest.
Result<void> decodeManifest(const json::Value& v, Manifest& out) {
  if (!v.isObject()) return fail("некорректный JSON: ожидается объект", ErrorKind::Invalid);
  return forMembers(v, {"number", "title", "version", "files", "protocolFields", "sourceId", "actPresent"}, true,
                    [&](size_t i, const json::Value& m) -> Result<void> {
                      switch (i) {
                        case 0:
                          return getString(m, out.Number);
                        case 1:
                          return getString(m, out.Title);
                        case 2:
                          return getInt(m, out.Version);
                        case 3:
                        case 4: {
                          if (!m.isArray()) return fail("некорректный JSON: ожидается список", ErrorKind::Invalid);
                          if (i == 3) {
                            out.Files.clear();
                            for (const auto& item : m.asArray()) {
                              Document d;
                              MX_CHECK(decode(item, d, true));
                              out.Files.push_back(std::move(d));
                            }
                          } else {
                            out.ProtocolFields.clear();
                            for (const auto& item : m.asArray()) {
                              ProtocolField f;
                              MX_CHECK(decode(item, f, true));
                              out.ProtocolFields.push_back(std::move(f));
                            }
                          }
                          return {};
                        }
                        case 5: {
                          // Decoded into a plain integer first, so the optional is set only by a
                          // good value and an empty one keeps meaning that there was no
                          // "sourceId".
                          int64_t n = 0;
                          MX_CHECK(getInt(m, n));
                          out.SourceID = n;
                          return {};
                        }
                        default: {
                          bool b = false;
                          MX_CHECK(getBool(m, b));
                          out.ActPresent = b;
                          return {};
                        }
                      }
                    });
}

// Holds for an empty string too, so a manifest that ends at its closing brace passes.
bool isJSONSpaceOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// Trimming must leave the length as it was: " A-1" shrinks from 4 to 3 characters and is refused.
bool validManifestText(std::string_view s) { return !s.empty() && trimSpace(s).size() == s.size() && !hasControl(s); }

bool validPackagePath(std::string_view s) {
  if (s.empty() || s == "." || !isValidUTF8(s) || hasControl(s)) return false;
  // Both characters have a meaning in Windows paths (separator, drive, stream), so a name such as
  // "C:x" would not stay relative there.
  if (s.find('\\') != std::string_view::npos || s.find(':') != std::string_view::npos) return false;
  // Each round takes the element up to the next slash. "/a", "a//b" and "a/" yield an empty first,
  // middle and last element, so one test refuses leading, doubled and trailing slashes.
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    std::string_view elem = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// Part of the digest's definition: with other escaping, the same manifest would hash differently
// as soon as a text in it holds an escaped character.
constexpr json::WriteOptions kCanonical{.escapeHTML = true};

// The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices and
// ec needs no check.
void appendInt(std::string& out, int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void appendName(std::string& out, std::string_view name) {
  json::writeString(out, name, kCanonical);
  out.push_back(':');
}

// The name is raw JSON with its punctuation, such as a comma, the quoted name and the colon, and
// is added unescaped; only the value is escaped.
void appendMember(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  json::writeString(out, value, kCanonical);
}

// Writes just these four members, so a document's local members never reach the digest.
template <class Doc>
void appendFile(std::string& out, const Doc& f) {
  appendMember(out, "{\"path\":", f.Path);
  const std::string_view sha = f.SHA256;
  // Looks for a capital first, so that the usual lower-case digest is written without building a
  // second string.
  if (std::any_of(sha.begin(), sha.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    appendMember(out, ",\"sha256\":", asciiLower(sha));
  else
    appendMember(out, ",\"sha256\":", sha);
  // An empty kind or signs is left out, so an absent member and an empty one give the same digest.
  if (!f.Kind.empty()) appendMember(out, ",\"kind\":", f.Kind);
  if (!f.Signs.empty()) appendMember(out, ",\"signs\":", f.Signs);
  out.push_back('}');
}

// Written member by member into out, as json::write would write the object
// {number, title, version, files (by path), protocolFields, sourceId,
// actPresent}: no value tree and no copy of the documents.
template <class Doc, class Field>
void appendCanonical(std::string& out, const ManifestOf<Doc, Field>& m) {
  // The order of the members from here on is part of the digest; moving one would change the hash
  // of every manifest that has it.
  appendMember(out, "{\"number\":", m.Number);
  appendMember(out, ",\"title\":", m.Title);
  out += ",\"version\":";
  appendInt(out, m.Version);
  out += ",\"files\":[";
  const auto byPath = [](const Doc& a, const Doc& b) { return std::string_view(a.Path) < std::string_view(b.Path); };
  // Lists from readManifest are already sorted and take this branch, which needs no extra memory.
  if (std::is_sorted(m.Files.begin(), m.Files.end(), byPath)) {
    for (size_t i = 0; i < m.Files.size(); ++i) {
      if (i) out.push_back(',');
      appendFile(out, m.Files[i]);
    }
  } else {
    // The documents are const and stay where they are, so pointers to them are sorted: files given
    // as b, a are written as a, b. The stable sort keeps equal paths in their given order.
    std::vector<const Doc*> sorted;
    sorted.reserve(m.Files.size());
    for (const auto& f : m.Files) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Doc* a, const Doc* b) { return byPath(*a, *b); });
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) out.push_back(',');
      appendFile(out, *sorted[i]);
    }
  }
  out.push_back(']');
  // Unlike the files, the fields keep their given order, so reordering them changes the digest. An
  // empty list writes no member at all.
  if (!m.ProtocolFields.empty()) {
    out.push_back(',');
    appendName(out, "protocolFields");
    out.push_back('[');
    for (size_t i = 0; i < m.ProtocolFields.size(); ++i) {
      const Field& f = m.ProtocolFields[i];
      if (i) out.push_back(',');
      appendMember(out, "{\"key\":", f.Key);
      appendMember(out, ",\"label\":", f.Label);
      appendMember(out, ",\"group\":", f.Group);
      appendMember(out, ",\"value\":", f.Value);
      out.push_back('}');
    }
    out.push_back(']');
  }
  // Presence decides here, not the value: an "actPresent" of false is written, an unset one is
  // not, and the two digests differ.
  if (m.SourceID) {
    out += ",\"sourceId\":";
    appendInt(out, *m.SourceID);
  }
  if (m.ActPresent) out += *m.ActPresent ? ",\"actPresent\":true" : ",\"actPresent\":false";
  out.push_back('}');
}

// The view points into m and must not outlive it; the callers here use it within a single
// expression.
ManifestView viewOf(const Manifest& m) {
  return ManifestView{m.Number, m.Title, m.Version, m.Files, m.ProtocolFields, m.SourceID, m.ActPresent};
}

}  // namespace

std::string canonicalManifest(const ManifestView& m) {
  std::string out;
  appendCanonical(out, m);
  return out;
}

std::string canonicalManifest(const Manifest& m) { return canonicalManifest(viewOf(m)); }

template <class Doc, class Field>
Result<std::string> manifestDigest(const ManifestOf<Doc, Field>& m) {
  // A list reads every record: one buffer per thread serves them all.
  thread_local std::string text;
  // Needed before each use, or the text of the previous manifest would be hashed along with this
  // one.
  text.clear();
  appendCanonical(text, m);
  return sha256Hex(text);
}

// The template's body is in this source file, so each pair of types used elsewhere has to be named
// here; a new pair without its own line fails to link.
template Result<std::string> manifestDigest(const ManifestOf<Document, ProtocolField>& m);
template Result<std::string> manifestDigest(const ManifestOf<DocumentView, FieldView>& m);

Result<std::string> manifestDigest(const Manifest& m) { return manifestDigest(viewOf(m)); }

Result<void> validateProtocolFields(const std::vector<ProtocolField>& fields) {
  std::unordered_set<std::string> seen;
  for (const auto& f : fields) {
    // insert reports false for a key already seen, so a repeated key is refused with the same
    // message as a malformed one.
    if (!validManifestText(f.Key) || !seen.insert(f.Key).second)
      return fail(msg::kBadFieldKey + goQuote(f.Key), ErrorKind::Invalid);
  }
  return {};
}

// Takes two passes because a signature may name a file listed after it: the first checks each file
// and notes its kind, the second resolves "signs". On failure, the digests of earlier files may
// already be lower-cased.
Result<void> validateDocuments(std::vector<Document>& files) {
  std::unordered_map<std::string, std::string> kinds;  // path -> kind
  kinds.reserve(files.size());
  for (auto& d : files) {
    if (localMemberSet(d)) return fail(msg::kLocalMembers + goQuote(d.Path), ErrorKind::Invalid);
    // The manifest cannot list itself, since it would have to contain its own digest.
    if (!validPackagePath(d.Path) || d.Path == kManifestName || kinds.contains(d.Path))
      return fail(std::string(msg::kBadManifestPath) + kManifest + ": " + goQuote(d.Path), ErrorKind::Invalid);
    if (!isHex64(d.SHA256)) return fail(msg::kBadDigest + goQuote(d.Path), ErrorKind::Invalid);
    if (!knownKind(d.Kind))
      return fail(msg::kUnknownKind + goQuote(d.Path) + ": " + goQuote(d.Kind), ErrorKind::Invalid);
    d.SHA256 = asciiLower(d.SHA256);
    kinds.emplace(d.Path, d.Kind);
  }
  for (const auto& d : files) {
    // With kind "signature", "a.sig" may sign "a.pdf" if that is listed and is not a signature
    // itself. An empty "signs" fails as well, because the first pass let no empty path into the
    // map.
    if (d.Kind == "signature") {
      auto it = kinds.find(d.Signs);
      if (it == kinds.end() || d.Signs == d.Path || it->second == "signature")
        return fail(msg::kBadSignsTarget1 + goQuote(d.Path) + msg::kBadSignsTarget2, ErrorKind::Invalid);
    } else if (!d.Signs.empty()) {
      return fail(msg::kSignsNotSignature + goQuote(d.Path), ErrorKind::Invalid);
    }
  }
  return {};
}

Result<Manifest> readManifest(const zip::Reader& zip, const zip::Entry& entry) {
  // Checked before the entry is opened, as the reservation below trusts this size.
  if (entry.uncompressedSize > kMaxManifestSize) return fail(msg::kFileTooLarge + kManifest, ErrorKind::Invalid);
  zip::EntryReader in = MX_TRY(zip.open(entry));
  std::string text;
  text.reserve(static_cast<size_t>(entry.uncompressedSize));
  char buf[65536];
  // The limit is applied again to the bytes really delivered. Reading stops once they pass it, by
  // one buffer at most.
  while (text.size() <= kMaxManifestSize) {
    auto n = in.read(buf, sizeof buf);
    if (!n) return fail(n.error().wrap(msg::kReadPrefix + kManifest));
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() > kMaxManifestSize) return fail(msg::kFileTooLarge + kManifest, ErrorKind::Invalid);

  // One object, then only white space: what lies beyond the first value is
  // told apart from a broken value.
  size_t end = firstValueEnd(text);
  // Without a recognisable end the whole text goes to the parser, whose error then describes the
  // damage.
  std::string_view first =
      end == std::string_view::npos ? std::string_view(text) : std::string_view(text).substr(0, end);
  auto value = json::parse(first, {.maxBytes = kMaxManifestSize + 1, .maxDepth = 64});
  if (!value) return fail(value.error().wrap(msg::kReadPrefix + kManifest));
  Manifest m;
  if (auto d = decodeManifest(*value, m); !d) return fail(d.error().wrap(msg::kReadPrefix + kManifest));
  // Comes after the decoding, so a broken object is reported as such, and only a good one followed
  // by something like " x" as trailing data.
  if (end != std::string_view::npos && !isJSONSpaceOnly(std::string_view(text).substr(end)))
    return fail(msg::kTrailingData + kManifest, ErrorKind::Invalid);

  if (!validManifestText(m.Number) || !validManifestText(m.Title) || m.Version <= 0 || m.Files.empty())
    return fail(msg::kRequiredMembers1 + kManifest + msg::kRequiredMembers2, ErrorKind::Invalid);
  if (m.SourceID && *m.SourceID <= 0)
    return fail(msg::kSourceIDPositive1 + kManifest + msg::kSourceIDPositive2, ErrorKind::Invalid);
  // Limits the count before the per-file checks do work for each item.
  if (m.Files.size() > kMaxManifestFiles)
    return fail(msg::kTooManyFiles1 + kManifest + msg::kTooManyFiles2, ErrorKind::Invalid);
  MX_CHECK(validateProtocolFields(m.ProtocolFields));
  MX_CHECK(validateDocuments(m.Files));
  // The paths are distinct by now, so the result is fully determined, and it is the order that
  // appendCanonical wants.
  std::sort(m.Files.begin(), m.Files.end(), [](const Document& a, const Document& b) { return a.Path < b.Path; });
  return m;
}

Result<void> verifyZIPFile(const zip::Reader& zip, const zip::Entry& entry, std::string_view expected) {
  auto in = zip.open(entry);
  if (!in) return fail(in.error().wrap(msg::kOpenPrefix + goQuote(entry.name)));
  // Small reads keep the stack buffer cheap for ten thousand tiny files.
  constexpr size_t kBuf = 64 << 10;
  char buf[kBuf];
  Sha256 hash;
  uint64_t total = 0;
  // One byte more than declared, so that overlong content shows: for a declared 10 the loop stops
  // at 11, which fails the size comparison below, without reading the rest.
  const uint64_t limit = entry.uncompressedSize + 1;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBuf, limit - total));
    auto n = in->read(buf, want);
    if (!n) return fail(n.error().wrap(msg::kReadPrefix + goQuote(entry.name)));
    if (*n == 0) break;
    hash.update(buf, *n);
    total += *n;
  }
  if (total != entry.uncompressedSize || !sameDigest(hash.finishHex(), expected))
    return fail(msg::kSizeOrDigest1 + goQuote(entry.name) + msg::kSizeOrDigest2, ErrorKind::Corrupt);
  return {};
}

Result<Inspected> inspectPackage(const std::string& path) {
  auto opened = zip::Reader::openFile(path, {.maxEntries = kMaxPackageEntries});
  if (!opened) {
    // Told apart from a ZIP that cannot be opened, so that it gets the same message as the count
    // check in the other overload.
    if (opened.error().is(zip::ErrTooManyEntries)) return fail(msg::kTooManyEntries, ErrorKind::Invalid);
    return fail(opened.error().wrap(msg::kOpenZIPPrefix));
  }
  return inspectPackage(*opened);
}

Result<Inspected> inspectPackage(const zip::Reader& zip) {
  const auto& entries = zip.entries();
  if (entries.size() > kMaxPackageEntries) return fail(msg::kTooManyEntries, ErrorKind::Invalid);

  // The keys are views into the entry names, so the reader has to outlive the map.
  std::unordered_map<std::string_view, const zip::Entry*> byName;
  byName.reserve(entries.size());
  uint64_t sum = 0;
  for (const zip::Entry& e : entries) {
    std::string_view name = e.name;
    // Without the slash, a folder "docs/" and a file "docs" share one key and the second is
    // refused as a duplicate.
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!validPackagePath(name) || byName.contains(name))
      return fail(msg::kBadZIPPath + goQuote(e.name), ErrorKind::Invalid);
    const zip::EntryType type = e.type();
    if (type == zip::EntryType::Folder && e.uncompressedSize != 0)
      return fail(msg::kFolderHasData1 + goQuote(e.name) + msg::kFolderHasData2, ErrorKind::Invalid);
    if (type != zip::EntryType::Folder && type != zip::EntryType::Regular)
      return fail(msg::kUnsupportedEntry + goQuote(e.name), ErrorKind::Invalid);
    // Written as a subtraction because sum plus a huge declared size could wrap around. The sum
    // never exceeds the limit, so the difference cannot: at a sum of 4,294,967,290 an entry of 6
    // bytes passes and one of 7 is refused.
    if (e.uncompressedSize > kMaxExpandedSize - sum) return fail(msg::kExpandedTooLarge, ErrorKind::Invalid);
    byName.emplace(name, &e);
    sum += e.uncompressedSize;
  }

  // Gives null for a folder as well as for an unknown name, so a folder cannot stand in for a
  // listed file.
  auto regular = [&](std::string_view name) -> const zip::Entry* {
    auto it = byName.find(name);
    if (it == byName.end() || it->second->type() != zip::EntryType::Regular) return nullptr;
    return it->second;
  };
  const zip::Entry* manifestEntry = regular(kManifestName);
  if (!manifestEntry) return fail(msg::kMissingFile + kManifest, ErrorKind::Invalid);
  Manifest m = MX_TRY(readManifest(zip, *manifestEntry));

  std::vector<bool> setAside(entries.size(), false);
  // The distance from the start of the entries is the index, which holds as long as the pointer
  // comes from this same vector.
  setAside[static_cast<size_t>(manifestEntry - entries.data())] = true;
  std::set<std::string, std::less<>> needed;
  for (const Document& d : m.Files) {
    const zip::Entry* e = regular(d.Path);
    if (!e) return fail(msg::kMissingFile + goQuote(d.Path), ErrorKind::Invalid);
    MX_CHECK(verifyZIPFile(zip, *e, d.SHA256));
    setAside[static_cast<size_t>(e - entries.data())] = true;
    // Collects every parent folder: "a/b/c.pdf" adds "a" and "a/b".
    for (size_t slash = d.Path.find('/'); slash != std::string::npos; slash = d.Path.find('/', slash + 1))
      needed.emplace(d.Path.substr(0, slash));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    if (setAside[i]) continue;
    std::string_view name = e.name;
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // What is left may only be a folder that some listed file lies in; an unlisted file or an
    // unrelated empty folder fails the package.
    if (e.type() != zip::EntryType::Folder || !needed.contains(name))
      return fail(msg::kExtraEntry + goQuote(e.name), ErrorKind::Invalid);
  }
  // "a" and "a/b" cannot both be files on disk. The name check above misses this when the ZIP has
  // no entry for the folder "a".
  for (const Document& d : m.Files) {
    if (needed.contains(d.Path))
      return fail(msg::kFileAndFolder1 + goQuote(d.Path) + msg::kFileAndFolder2, ErrorKind::Invalid);
  }
  // Taken before m is moved into the result.
  std::string digest = MX_TRY(manifestDigest(m));
  return Inspected{std::move(digest), std::move(m)};
}

}  // namespace molvex::archive::detail
