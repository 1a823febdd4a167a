/*
 * Two consumers of a walk that calls begin, content for each piece, then end. One folds the pieces
 * into running checksums; the other writes them to an unnamed file. An empty file handle marks an
 * entry as not prestaged, and the later calls then pass over it.
 */
#include "backup/detail/stored_scan.h"

#include <zlib.h>

namespace molvex::backup::detail {

void StoredScan::begin(const zip::StoredSpan& entry) {
  current_ = SeenEntry{.headerOffset = entry.headerOffset, .dataOffset = entry.dataOffset, .size = entry.size};
  crc_ = 0;
}

void StoredScan::content(std::string_view bytes) {
  sha_.update(bytes);
  crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void StoredScan::end() {
  current_.crc32 = crc_;
  current_.sha256 = sha_.finishHex();
  entries_.push_back(std::move(current_));
}

void StoredPrestage::begin(const zip::StoredSpan& entry) {
  current_ = PrestagedEntry{.headerOffset = entry.headerOffset, .size = entry.size};
  written_ = toDisk_ = 0;
  if (entry.size < minSize_) return;
  // Asked again for every entry: a file system without such files (or one
  // that refused once) costs one failed open each.
  auto fd = root_.createUnnamed(0600);
  if (!fd) return;
  current_.file = std::move(*fd);
}

void StoredPrestage::content(std::string_view bytes) {
  if (!current_.file) return;
  if (!fs::current().writeAll(current_.file, bytes)) {
    current_.file.reset();
    return;
  }
  written_ += bytes.size();
  // Counts only the bytes since the last request, so each range is started once; a tail shorter
  // than the step is left out.
  if (written_ - toDisk_ >= kWritebackStep) {
    fs::current().startWriteback(current_.file, toDisk_, written_ - toDisk_);
    toDisk_ = written_;
  }
}

void StoredPrestage::end() {
  // An entry that came up short is dropped here.
  if (current_.file && written_ == current_.size) done_.push_back(std::move(current_));
  current_ = {};
}

}  // namespace molvex::backup::detail
