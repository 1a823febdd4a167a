/*
 * Holds an archive listing in compact form and gives it back as Entry values or as JSON. Texts
 * live in a TextArena and are named by 64-bit references; records are small structs in deques,
 * where an entry points at its fields and documents by first index and count. Adding an entry
 * appends those runs and then the entry itself, and its index stays valid because nothing is moved
 * or erased. Sorting only fills a separate order, so it has to run again after entries are added.
 */
#include "archive/detail/entry_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>

#include "archive/detail/codec.h"

namespace molvex::archive::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Longer texts are not looked up for a copy: hashing them costs more than
// the rare repeat saves.
constexpr size_t kInternLimit = 4096;

// Bytes the length prefix takes at seven bits each: 127 needs 1, 128 needs 2, 16384 needs 3. It
// must agree with the loop in TextArena::add, which writes into room reserved by this count.
size_t varintSize(size_t n) {
  size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

// A lower-case hex digit's value, or -1: one lookup a digit, so a digest is
// checked and packed in one pass.
constexpr std::array<int8_t, 256> kNibble = [] {
  std::array<int8_t, 256> t{};
  // Upper-case digits stay at -1 too, so a digest written with them is kept as plain text and
  // comes back in its own case.
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

// Every byte value as its two hex digits.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    // Byte 0xAF, which is 175, has its digits 'a' and 'f' at positions 350 and 351.
    t[2 * b] = kHex[b >> 4];
    t[2 * b + 1] = kHex[b & 15];
  }
  return t;
}();

// Chooses the record for an entry's documents: DocRec has no room for these members, so one
// document with any of them sends the whole entry to FullDoc.
bool hasLocalMembers(const Document& d) {
  return d.Local || d.SignedAt.has_value() || !d.SignedBy.empty() || !d.Thumbprint.empty() || !d.Format.empty();
}

template <class Out>
void appendInt(Out& out, int64_t n) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room and
  // ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

// ---------------------------------------------------------------- texts

TextArena::TextArena() {
  // A zero length byte at the very start is the empty text. Filling begins at offset 1, so no
  // other text can get the reference kEmpty, and the intern table can use that value for a free
  // slot.
  blocks_.emplace_back(new char[kBlockSize]);
  blocks_[0][0] = 0;  // the empty text at kEmpty
  used_ = 1;
}

// Reserves n adjacent bytes and sets at to their reference. Blocks are separate allocations that
// never move, so pointers to stored texts stay good while the arena grows.
char* TextArena::room(size_t n, Ref& at) {
  if (used_ + n > kBlockSize) {
    // Only a text of at most a quarter block may close the current block, so less than a quarter
    // is wasted at its end. A larger one that does not fit leaves current_ and used_ alone, and
    // later short texts still fill the gap.
    if (n > kBlockSize / 4) {
      // A long text gets a block of its own; the one being filled goes on.
      blocks_.emplace_back(new char[n]);
      at = static_cast<Ref>(blocks_.size() - 1) << 32;
      return blocks_.back().get();
    }
    blocks_.emplace_back(new char[kBlockSize]);
    current_ = blocks_.size() - 1;
    used_ = 0;
  }
  // Block number in the upper half, offset in the lower: offset 16 in block 3 gives 3 << 32 | 16.
  at = static_cast<Ref>(current_) << 32 | used_;
  char* p = blocks_[current_].get() + used_;
  used_ += n;
  return p;
}

// Stores a length prefix and then the bytes, without looking for an earlier copy. The prefix has
// the low seven bits first and the high bit set on all but its last byte: length 300 becomes 0xAC
// 0x02, so that text takes 302 bytes.
TextArena::Ref TextArena::add(std::string_view s) {
  if (s.empty()) return kEmpty;
  Ref at = 0;
  char* p = room(varintSize(s.size()) + s.size(), at);
  size_t n = s.size();
  while (n >= 0x80) {
    *p++ = static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  std::memcpy(p, s.data(), s.size());
  return at;
}

std::string_view TextArena::stored(Ref r) const {
  // The mask keeps 31 bits of block number, which leaves the top bit of a reference free for a
  // mark. A packed digest has no length prefix and must go through unpack instead.
  const char* p = blocks_[(r >> 32) & 0x7FFFFFFF].get() + (r & 0xFFFFFFFF);
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    // Undoes the prefix written by add: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return std::string_view(p, n);
}

// Packs 64 lower-case hex digits into 32 bytes, against 65 as plain text with its prefix. Any
// other input is stored by add, so the text read back is the one given. Repeats are not looked
// for.
TextArena::Ref TextArena::digest(std::string_view s) {
  if (s.size() != 64) return add(s);
  unsigned char packed[32];
  int8_t bad = 0;  // negative once any digit was not lower-case hex
  for (size_t i = 0; i < 32; ++i) {
    const int8_t hi = kNibble[static_cast<unsigned char>(s[2 * i])];
    const int8_t lo = kNibble[static_cast<unsigned char>(s[2 * i + 1])];
    // An invalid digit is -1, all bits set, so OR-ing leaves the sign bit on for good. One test
    // after the loop replaces a branch per digit; what was packed until then is simply dropped.
    bad = static_cast<int8_t>(bad | hi | lo);
    packed[i] = static_cast<unsigned char>((hi & 15) << 4 | (lo & 15));
  }
  if (bad < 0) return add(s);
  Ref at = 0;
  std::memcpy(room(32, at), packed, 32);
  return at | kPacked;
}

// Writes exactly 64 characters and no terminator; hex must have room for them.
void TextArena::unpack(Ref r, char* hex) const {
  const auto* p = reinterpret_cast<const unsigned char*>(blocks_[(r >> 32) & 0x7FFFFFFF].get() + (r & 0xFFFFFFFF));
  for (size_t i = 0; i < 32; ++i) std::memcpy(hex + 2 * i, &kHexPairs[2 * p[i]], 2);
}

int TextArena::compare(Ref a, Ref b) const {
  // The calls are nested so that both texts are available at the same time. Comparing texts and
  // not references lets a packed id and a plain one sort together.
  return with(a, [&](std::string_view x) {
    return with(b, [&](std::string_view y) {
      const int c = x.compare(y);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    });
  });
}

// Finds the slot that holds s, or the free one where it belongs, by linear probing from its hash.
// The table size must be a power of two for the mask to work, and one slot must be free or the
// search for a new text would not end; intern keeps at least half of them free.
size_t TextArena::slotFor(std::string_view s, size_t hash) const {
  const size_t mask = interned_.size() - 1;
  size_t i = hash & mask;
  while (interned_[i] != kEmpty && stored(interned_[i]) != s) i = (i + 1) & mask;
  return i;
}

void TextArena::growInterned() {
  std::vector<Ref> old = std::move(interned_);
  // Starts at 1024 and doubles, so the size stays a power of two. A slot depends on the size, so
  // each text is hashed and placed again; the texts themselves stay where they are in the arena.
  interned_.assign(std::max<size_t>(1024, old.size() * 2), kEmpty);
  for (Ref r : old) {
    if (r == kEmpty) continue;
    const std::string_view s = stored(r);
    interned_[slotFor(s, std::hash<std::string_view>{}(s))] = r;
  }
}

TextArena::Ref TextArena::intern(std::string_view s) {
  if (s.empty()) return kEmpty;
  if (s.size() > kInternLimit) return add(s);
  // Must come before slotFor: the first call finds a table of size zero, and growing changes the
  // slots. With 1024 slots the 512th text still fits, as 512 * 2 is not above 1024; the next one
  // doubles the table.
  if ((internedCount_ + 1) * 2 > interned_.size()) growInterned();
  const size_t i = slotFor(s, std::hash<std::string_view>{}(s));
  // A free slot means the text is new. Later calls with the same text return this reference
  // without storing it again.
  if (interned_[i] == kEmpty) {
    interned_[i] = add(s);
    ++internedCount_;
  }
  return interned_[i];
}

// ---------------------------------------------------------------- entries

namespace {

template <class T>
uint32_t indexOf(const std::deque<T>& list) {
  // Gives the index the next pushed element will have, so it has to be called before the push. A
  // full list throws, because a wrapped 32-bit index would point at another entry's data.
  if (list.size() >= UINT32_MAX) throw std::length_error("archive listing too large");
  return static_cast<uint32_t>(list.size());
}

}  // namespace

EntryTable::EntryRec EntryTable::header(std::string_view id, std::string_view number, std::string_view title,
                                        int64_t version, int64_t sourceId, std::optional<bool> actPresent,
                                        const archive::Time& importedAt, int64_t fileCount) {
  // Zeroed first, so the runs are empty until the caller fills them in. Number and title are
  // stored without a search for copies, unlike the field and document texts.
  EntryRec r{};
  r.id = texts_.digest(id);
  r.number = texts_.add(number);
  r.title = texts_.add(title);
  r.version = version;
  r.sourceId = sourceId;
  r.fileCount = fileCount;
  // The flag keeps an unset time apart from a set one whose count is zero.
  if (importedAt) r.importedAt = Time64{importedAt->time_since_epoch().count(), true};
  r.retention = kNone;
  // Three states in one byte: -1 for absent, 0 for false, 1 for true.
  r.actPresent = static_cast<int8_t>(actPresent ? (*actPresent ? 1 : 0) : -1);
  return r;
}

// Appends a record on each call and returns its index for EntryRec::retention; only the texts are
// shared with earlier ones.
uint32_t EntryTable::addRetention(std::string_view until, std::string_view basis, std::string_view actor,
                                  const archive::Time& updatedAt) {
  RetentionRec r{texts_.intern(until), texts_.intern(basis), texts_.intern(actor), {}};
  if (updatedAt) r.updatedAt = Time64{updatedAt->time_since_epoch().count(), true};
  const uint32_t i = indexOf(retentions_);
  retentions_.push_back(r);
  return i;
}

uint32_t EntryTable::push(const EntryRec& e) {
  const uint32_t i = indexOf(entries_);
  entries_.push_back(e);
  return i;
}

uint32_t EntryTable::add(const EntryView& e) {
  EntryRec r = header(e.ID, e.Number, e.Title, e.Version, e.SourceID, e.ActPresent, e.ImportedAt, e.FileCount);
  // The first index is taken before the loop. With 10 fields in the table, an entry with 3 gets
  // first 10 and count 3, which is 10 to 12. Nothing else may be pushed to the list in between,
  // since a run has to be unbroken. The documents follow the same rule.
  r.fieldFirst = indexOf(fields_);
  for (const FieldView& f : e.ProtocolFields)
    fields_.push_back({texts_.intern(f.Key), texts_.intern(f.Label), texts_.intern(f.Group), texts_.intern(f.Value)});
  r.fieldCount = static_cast<uint32_t>(e.ProtocolFields.size());
  r.docFirst = indexOf(docs_);
  for (const DocumentView& d : e.Documents)
    docs_.push_back({texts_.intern(d.Path), texts_.digest(d.SHA256), texts_.intern(d.Kind), texts_.intern(d.Signs)});
  r.docCount = static_cast<uint32_t>(e.Documents.size());
  r.fullFirst = r.fullCount = 0;
  if (e.Retention)
    r.retention = addRetention(e.Retention->Until, e.Retention->Basis, e.Retention->Actor, e.Retention->UpdatedAt);
  return push(r);
}

EntryTable::FullDoc EntryTable::full(const Document& d) {
  FullDoc f{};
  // The signature texts are interned because signer, certificate and format can recur across
  // documents.
  f.doc = {texts_.intern(d.Path), texts_.digest(d.SHA256), texts_.intern(d.Kind), texts_.intern(d.Signs)};
  f.signedBy = texts_.intern(d.SignedBy);
  f.thumbprint = texts_.intern(d.Thumbprint);
  f.format = texts_.intern(d.Format);
  if (d.SignedAt) f.signedAt = Time64{d.SignedAt->time_since_epoch().count(), true};
  f.local = d.Local;
  return f;
}

uint32_t EntryTable::add(const Entry& e) {
  EntryView v;
  v.ID = e.ID;
  v.Number = e.Number;
  v.Title = e.Title;
  v.Version = e.Version;
  v.SourceID = e.SourceID;
  v.ActPresent = e.ActPresent;
  v.ImportedAt = e.ImportedAt;
  v.FileCount = e.FileCount;
  for (const ProtocolField& f : e.ProtocolFields) v.ProtocolFields.push_back({f.Key, f.Label, f.Group, f.Value});
  // All or nothing: documents() lists plain records before full ones, so splitting one entry's
  // documents between the two lists could change their order.
  const bool plain = std::none_of(e.Documents.begin(), e.Documents.end(), hasLocalMembers);
  if (plain)
    for (const Document& d : e.Documents) v.Documents.push_back({d.Path, d.SHA256, d.Kind, d.Signs});
  if (e.Retention)
    v.Retention = RetentionView{e.Retention->Until, e.Retention->Basis, e.Retention->Actor, e.Retention->UpdatedAt};
  // When the documents are not plain, v has none of them: the entry gets an empty plain run here
  // and its full run just below.
  const uint32_t i = add(v);
  if (!plain) {
    EntryRec& r = entries_[i];
    r.fullFirst = indexOf(fullDocs_);
    for (const Document& d : e.Documents) fullDocs_.push_back(full(d));
    r.fullCount = static_cast<uint32_t>(e.Documents.size());
  }
  return i;
}

void EntryTable::setRetention(uint32_t i, const Retention& r) {
  // Only the index changes. The former record stays in retentions_, no longer used by this entry.
  entries_[i].retention = addRetention(r.Until, r.Basis, r.Actor, r.UpdatedAt);
}

void EntryTable::addLocalSignatures(uint32_t i, const std::vector<Document>& cards) {
  if (cards.empty()) return;
  // This reference survives the pushes below: they grow fullDocs_ and the arena, not entries_.
  EntryRec& e = entries_[i];
  const uint32_t first = indexOf(fullDocs_);
  // The entry's files stay one run: earlier ones with local members move
  // along (only a record written by another program has such files).
  for (uint32_t k = 0; k < e.fullCount; ++k) {
    const FullDoc d = fullDocs_[e.fullFirst + k];
    fullDocs_.push_back(d);
  }
  for (const Document& c : cards) fullDocs_.push_back(full(c));
  // Set only now, as the loop above still reads the old run. The file count grows by the cards
  // alone, since the moved documents were already counted.
  e.fullFirst = first;
  e.fullCount += static_cast<uint32_t>(cards.size());
  e.fileCount += static_cast<int64_t>(cards.size());
}

Document EntryTable::document(const DocRec& d) const {
  return Document{.Path = texts_.text(d.path),
                  .SHA256 = texts_.text(d.sha),
                  .Kind = texts_.text(d.kind),
                  .Signs = texts_.text(d.signs)};
}

namespace {

// Reverses the storing of a Time64: the count goes straight back into the clock's own duration,
// with no change of unit.
archive::Time timeOf(bool set, int64_t ns) {
  if (!set) return std::nullopt;
  return SystemTime(SystemTime::duration(ns));
}

}  // namespace

Document EntryTable::document(const FullDoc& f) const {
  Document d = document(f.doc);
  d.Local = f.local;
  d.SignedAt = timeOf(f.signedAt.set, f.signedAt.ns);
  d.SignedBy = texts_.text(f.signedBy);
  d.Thumbprint = texts_.text(f.thumbprint);
  d.Format = texts_.text(f.format);
  return d;
}

std::vector<Document> EntryTable::documents(uint32_t i) const {
  const EntryRec& e = entries_[i];
  std::vector<Document> out;
  out.reserve(e.docCount + e.fullCount);
  // Plain documents first, then full ones, the order writeJSON uses too.
  for (uint32_t k = 0; k < e.docCount; ++k) out.push_back(document(docs_[e.docFirst + k]));
  for (uint32_t k = 0; k < e.fullCount; ++k) out.push_back(document(fullDocs_[e.fullFirst + k]));
  return out;
}

void EntryTable::sort() {
  // Sorts indexes and not records, so an index handed out by add still names the same entry
  // afterwards.
  order_.resize(entries_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(), [&](uint32_t x, uint32_t y) {
    const Time64& a = entries_[x].importedAt;
    const Time64& b = entries_[y].importedAt;
    // Newest first, entries without an import time last: 200 comes before 100, and both before
    // unset. Equal times, or two unset ones, fall through to the id in ascending order, so the
    // result does not depend on the order of adding.
    if (a.set != b.set || (a.set && a.ns != b.ns)) return a.set && (!b.set || a.ns > b.ns);
    return texts_.compare(entries_[x].id, entries_[y].id) < 0;
  });
}

Entry EntryTable::entry(uint32_t i) const {
  const EntryRec& r = entries_[i];
  Entry e;
  e.ID = texts_.text(r.id);
  e.Number = texts_.text(r.number);
  e.Title = texts_.text(r.title);
  e.Version = r.version;
  e.SourceID = r.sourceId;
  // For -1 the member stays unset, so absent does not turn into false.
  if (r.actPresent >= 0) e.ActPresent = r.actPresent == 1;
  e.ImportedAt = timeOf(r.importedAt.set, r.importedAt.ns);
  e.FileCount = r.fileCount;
  e.ProtocolFields.reserve(r.fieldCount);
  for (uint32_t k = 0; k < r.fieldCount; ++k) {
    const FieldRec& f = fields_[r.fieldFirst + k];
    e.ProtocolFields.push_back({texts_.text(f.key), texts_.text(f.label), texts_.text(f.group), texts_.text(f.value)});
  }
  e.Documents = documents(i);
  if (r.retention != kNone) {
    const RetentionRec& t = retentions_[r.retention];
    e.Retention = Retention{texts_.text(t.until), texts_.text(t.basis), texts_.text(t.actor),
                            timeOf(t.updatedAt.set, t.updatedAt.ns)};
  }
  return e;
}

// ---------------------------------------------------------------- JSON

template <class Out>
void EntryTable::text(Out& out, Ref r) const {
  texts_.with(r, [&](std::string_view s) { json::writeString(out, s); });
}

// The prefix goes out as it stands, so it must be finished JSON with its comma, quotes and colon;
// only the stored text passes through the string writer.
template <class Out>
void EntryTable::member(Out& out, std::string_view prefix, Ref r) const {
  out += prefix;
  text(out, r);
}

namespace {

template <class Out>
void writeTime(Out& out, bool set, int64_t ns) {
  // Goes through formatTime, so an unset time has the same zero text here as in the field tables.
  json::writeString(out, formatTime(timeOf(set, ns)));
}

}  // namespace

// Leaves the object open so that the caller can add the signature members, and has to write the
// closing brace.
template <class Out>
void EntryTable::writeDoc(Out& out, const DocRec& d, bool first) const {
  member(out, first ? "{\"path\":" : ",{\"path\":", d.path);
  member(out, ",\"sha256\":", d.sha);
  if (d.kind != TextArena::kEmpty) member(out, ",\"kind\":", d.kind);
  if (d.signs != TextArena::kEmpty) member(out, ",\"signs\":", d.signs);
}

// Member by member as the entry's field table writes it (members in order,
// empty optional ones left out) through the compact writer.
template <class Out>
void EntryTable::writeJSON(Out& out, uint32_t i) const {
  const EntryRec& e = entries_[i];
  member(out, "{\"id\":", e.id);
  member(out, ",\"number\":", e.number);
  member(out, ",\"title\":", e.title);
  out += ",\"version\":";
  appendInt(out, e.version);
  // Left out at zero, as kOmit does for this member in entryFields.
  if (e.sourceId != 0) {
    out += ",\"sourceId\":";
    appendInt(out, e.sourceId);
  }
  if (e.actPresent >= 0) out += e.actPresent == 1 ? ",\"actPresent\":true" : ",\"actPresent\":false";
  out += ",\"importedAt\":";
  writeTime(out, e.importedAt.set, e.importedAt.ns);
  out += ",\"fileCount\":";
  appendInt(out, e.fileCount);
  if (e.fieldCount > 0) {
    out += ",\"protocolFields\":[";
    for (uint32_t k = 0; k < e.fieldCount; ++k) {
      const FieldRec& f = fields_[e.fieldFirst + k];
      member(out, k == 0 ? "{\"key\":" : ",{\"key\":", f.key);
      member(out, ",\"label\":", f.label);
      member(out, ",\"group\":", f.group);
      member(out, ",\"value\":", f.value);
      out.push_back('}');
    }
    out.push_back(']');
  }
  // Both runs share one array, which appears if either has a document.
  if (e.docCount + e.fullCount > 0) {
    out += ",\"documents\":[";
    for (uint32_t k = 0; k < e.docCount; ++k) {
      writeDoc(out, docs_[e.docFirst + k], k == 0);
      out.push_back('}');
    }
    for (uint32_t k = 0; k < e.fullCount; ++k) {
      const FullDoc& f = fullDocs_[e.fullFirst + k];
      // A full document opens the array only when no plain one came before it; otherwise it needs
      // the leading comma.
      writeDoc(out, f.doc, e.docCount == 0 && k == 0);
      if (f.local) out += ",\"local\":true";
      if (f.signedAt.set) {
        out += ",\"signedAt\":";
        writeTime(out, true, f.signedAt.ns);
      }
      if (f.signedBy != TextArena::kEmpty) member(out, ",\"signedBy\":", f.signedBy);
      if (f.thumbprint != TextArena::kEmpty) member(out, ",\"thumbprint\":", f.thumbprint);
      if (f.format != TextArena::kEmpty) member(out, ",\"format\":", f.format);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (e.retention != kNone) {
    const RetentionRec& t = retentions_[e.retention];
    member(out, ",\"retention\":{\"until\":", t.until);
    member(out, ",\"basis\":", t.basis);
    member(out, ",\"actor\":", t.actor);
    out += ",\"updatedAt\":";
    writeTime(out, t.updatedAt.set, t.updatedAt.ns);
    out.push_back('}');
  }
  out.push_back('}');
}

// The template is defined in this source file, so each output type used elsewhere must be listed
// here or linking fails. Both types run through the same code and are given the same pieces.
template void EntryTable::writeJSON(std::string& out, uint32_t i) const;
template void EntryTable::writeJSON(json::SizeCounter& out, uint32_t i) const;

}  // namespace molvex::archive::detail
