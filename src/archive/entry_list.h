// The result of a listing as it is kept until it is answered: the live
// entries in list order (newest import first), each entry and its files held
// once in a compact form, with their JSON written straight from it. Move-only;
// not synchronised (one thread at a time).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/store.h"

namespace molvex::archive {

namespace detail {
class EntryTable;
}

class EntryList {
 public:
  EntryList();
  explicit EntryList(std::unique_ptr<detail::EntryTable> table);
  EntryList(EntryList&&) noexcept;
  EntryList& operator=(EntryList&&) noexcept;
  ~EntryList();

  size_t size() const;
  bool empty() const { return size() == 0; }
  // The entry at a list position.
  Entry entry(size_t position) const;
  std::vector<Entry> entries() const;

  // Appends the JSON array of the entries to out: byte for byte the compact
  // writing of the array of their toJSON forms. out grows once, to the
  // exact size and a few bytes more (room for an envelope's closing bytes).
  void writeJSON(std::string& out) const;

 private:
  std::unique_ptr<detail::EntryTable> table_;
};

}  // namespace molvex::archive
