// SHA-256 digests and HMAC-SHA-256, used for file names, scopes, archive
// digests and identifiers. The incremental hasher streams large inputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace molvex {

// An incremental SHA-256. Movable, not copyable. finish() returns the digest
// and starts over, so one hasher can be reused; a moved-from hasher behaves
// like a new one.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::array<uint8_t, 32> finish();
  // 64 lower-case hexadecimal digits.
  std::string finishHex();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX, kept out of this header
};

std::array<uint8_t, 32> sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// The 32 raw bytes of HMAC-SHA-256(key, data).
std::string hmacSha256(std::string_view key, std::string_view data);

}  // namespace molvex
