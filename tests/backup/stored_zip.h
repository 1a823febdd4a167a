// Pack ZIPs laid out as a server streams them: each local header carries
// the sizes (no data descriptor), its content follows as stored, then the
// central directory and the end record. And file contents for them.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace molvex::backup::stored_zip {

struct StoredFile {
  std::string name;
  std::string content;
  bool zip64 = false;     // the local sizes in a ZIP64 extra
  uint16_t method = 0;    // 8: content is taken as already deflated
  uint16_t flags = 0;     // as written in both headers
  bool wrongCRC = false;  // the directory's CRC-32 off by one
};

inline void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// n bytes that neither compress nor repeat, the same for the same seed.
inline std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

inline std::string storedZIP(const std::vector<StoredFile>& files) {
  std::string out, directory;
  for (const StoredFile& f : files) {
    const uint32_t crc =
        static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(f.content.data()), f.content.size()));
    const uint64_t offset = out.size();
    const uint32_t size = static_cast<uint32_t>(f.content.size());
    put32(out, 0x04034b50);
    put16(out, f.zip64 ? 45 : 20);
    put16(out, f.flags);
    put16(out, f.method);
    put32(out, 0);  // DOS time and date
    put32(out, crc);
    put32(out, f.zip64 ? 0xFFFFFFFF : size);
    put32(out, f.zip64 ? 0xFFFFFFFF : size);
    put16(out, static_cast<uint32_t>(f.name.size()));
    put16(out, f.zip64 ? 20 : 0);
    out += f.name;
    if (f.zip64) {
      put16(out, 1);
      put16(out, 16);
      put64(out, f.content.size());
      put64(out, f.content.size());
    }
    out += f.content;
    put32(directory, 0x02014b50);
    put16(directory, (3 << 8) | 20);
    put16(directory, 20);
    put16(directory, f.flags);
    put16(directory, f.method);
    put32(directory, 0);
    put32(directory, f.wrongCRC ? crc + 1 : crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<uint32_t>(f.name.size()));
    put32(directory, 0);  // extra and comment lengths
    put32(directory, 0);  // disk, internal attributes
    put32(directory, 0100644u << 16);
    put32(directory, static_cast<uint32_t>(offset));
    directory += f.name;
  }
  const uint64_t at = out.size();
  out += directory;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<uint32_t>(files.size()));
  put16(out, static_cast<uint32_t>(files.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, static_cast<uint32_t>(at));
  put16(out, 0);
  return out;
}

}  // namespace molvex::backup::stored_zip
