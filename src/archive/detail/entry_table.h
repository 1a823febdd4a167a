// The compact form of a listing's entries: every text of every entry in one
// arena of large blocks (a text that repeats, such as a file name, a kind or
// a protocol field's label, is kept once; hexadecimal digests as their 32
// bytes), and the entries, their files and fields as fixed-size records that
// point into it. Nothing is allocated per member, and nothing held here is
// held twice. Not synchronised; a table belongs to one listing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/record_view.h"
#include "archive/store.h"
#include "base/json.h"

namespace molvex::archive::detail {

class TextArena {
 public:
  // Where a text is: block, offset, and whether it is a packed digest.
  using Ref = uint64_t;
  static constexpr Ref kEmpty = 0;

  TextArena();

  // The text as it is.
  Ref add(std::string_view s);
  // The same text added twice is kept once.
  Ref intern(std::string_view s);
  // 64 lower-case hexadecimal digits kept as their 32 bytes; any other text
  // as it is.
  Ref digest(std::string_view s);

  // Calls fn with the text (a view that lasts only for the call).
  template <class Fn>
  decltype(auto) with(Ref r, Fn&& fn) const {
    if (r & kPacked) {
      char hex[64];
      unpack(r, hex);
      return fn(std::string_view(hex, sizeof hex));
    }
    return fn(stored(r));
  }
  std::string text(Ref r) const {
    return with(r, [](std::string_view s) { return std::string(s); });
  }
  // Byte order of the two texts.
  int compare(Ref a, Ref b) const;

 private:
  static constexpr Ref kPacked = Ref{1} << 63;
  static constexpr size_t kBlockSize = 256 << 10;

  char* room(size_t n, Ref& at);
  std::string_view stored(Ref r) const;
  void unpack(Ref r, char* hex) const;
  size_t slotFor(std::string_view s, size_t hash) const;
  void growInterned();

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t current_ = 0;         // the block being filled
  size_t used_ = 0;            // of that block
  std::vector<Ref> interned_;  // open addressing; 0 is a free slot
  size_t internedCount_ = 0;
};

class EntryTable {
 public:
  using Ref = TextArena::Ref;

  // The entry of a record read in place, or of one read by readRecord
  // (whose files may carry local members); its index.
  uint32_t add(const EntryView& e);
  uint32_t add(const Entry& e);
  // Replaces the retention of entry i.
  void setRetention(uint32_t i, const Retention& r);
  // Appends cards to the files of entry i and counts them.
  void addLocalSignatures(uint32_t i, const std::vector<Document>& cards);
  // The files of entry i as Documents.
  std::vector<Document> documents(uint32_t i) const;
  std::string id(uint32_t i) const { return texts_.text(entries_[i].id); }

  // Newest import first, equal times by ID: the list order.
  void sort();
  size_t size() const { return order_.size(); }
  // The entry at a list position.
  uint32_t at(size_t position) const { return order_[position]; }

  Entry entry(uint32_t i) const;
  // toJSON(entry(i)) written compactly, appended to out (a std::string or a
  // json::SizeCounter).
  template <class Out>
  void writeJSON(Out& out, uint32_t i) const;

 private:
  struct Time64 {
    int64_t ns = 0;
    bool set = false;
  };
  struct EntryRec {
    Ref id, number, title;
    int64_t version, sourceId, fileCount;
    Time64 importedAt;
    uint32_t docFirst, docCount;    // package files
    uint32_t fullFirst, fullCount;  // files with local members, after those
    uint32_t fieldFirst, fieldCount;
    uint32_t retention;  // kNone or an index of retentions_
    int8_t actPresent;   // -1 absent, 0, 1
  };
  struct DocRec {
    Ref path, sha, kind, signs;
  };
  struct FullDoc {
    DocRec doc;
    Ref signedBy, thumbprint, format;
    Time64 signedAt;
    bool local;
  };
  struct FieldRec {
    Ref key, label, group, value;
  };
  struct RetentionRec {
    Ref until, basis, actor;
    Time64 updatedAt;
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  EntryRec header(std::string_view id, std::string_view number, std::string_view title, int64_t version,
                  int64_t sourceId, std::optional<bool> actPresent, const archive::Time& importedAt, int64_t fileCount);
  uint32_t addRetention(std::string_view until, std::string_view basis, std::string_view actor,
                        const archive::Time& updatedAt);
  uint32_t push(const EntryRec& e);
  FullDoc full(const Document& d);
  Document document(const DocRec& d) const;
  Document document(const FullDoc& d) const;

  template <class Out>
  void text(Out& out, Ref r) const;
  template <class Out>
  void member(Out& out, std::string_view prefix, Ref r) const;
  template <class Out>
  void writeDoc(Out& out, const DocRec& d, bool first) const;

  TextArena texts_;
  std::deque<EntryRec> entries_;
  std::deque<DocRec> docs_;
  std::deque<FullDoc> fullDocs_;
  std::deque<FieldRec> fields_;
  std::deque<RetentionRec> retentions_;
  std::vector<uint32_t> order_;
};

}  // namespace molvex::archive::detail
