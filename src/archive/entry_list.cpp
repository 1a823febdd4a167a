/*
 * Serves a listing from a compact table, turning each list position into a table reference through
 * at() before an entry is built or written. A default-made or moved-from list has no table and
 * counts as empty, which keeps the loops off the null pointer.
 */
#include "archive/entry_list.h"

#include "archive/detail/entry_table.h"

namespace molvex::archive {

EntryList::EntryList() = default;
EntryList::EntryList(std::unique_ptr<detail::EntryTable> table) : table_(std::move(table)) {}
EntryList::EntryList(EntryList&&) noexcept = default;
EntryList& EntryList::operator=(EntryList&&) noexcept = default;
EntryList::~EntryList() = default;

size_t EntryList::size() const { return table_ ? table_->size() : 0; }

// Needs position below size(); a list without a table has no valid position.
Entry EntryList::entry(size_t position) const { return table_->entry(table_->at(position)); }

std::vector<Entry> EntryList::entries() const {
  std::vector<Entry> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(entry(i));
  return out;
}

void EntryList::writeJSON(std::string& out) const {
  json::SizeCounter count;
  // Three entries take 2 brackets and 2 commas, so 4; none or one takes 2.
  count.size = size() > 1 ? size() + 1 : 2;  // brackets and commas
  for (size_t i = 0; i < size(); ++i) table_->writeJSON(count, table_->at(i));
  // A few bytes more, for the end of an envelope around the list.
  out.reserve(out.size() + count.size + 16);
  out.push_back('[');
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out.push_back(',');
    table_->writeJSON(out, table_->at(i));
  }
  out.push_back(']');
}

}  // namespace molvex::archive
