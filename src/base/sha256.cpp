#include "base/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace molvex {

namespace {

// A digest that cannot be computed means the crypto library is broken;
// no caller could recover, and a wrong digest would be worse than stopping.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "molvex: SHA-256: %s failed\n", what);
  std::abort();
}

// Fetched once: EVP_sha256() makes every init look the implementation up
// again, which costs more than hashing a small file.
const EVP_MD* digest() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fatal("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* newContext() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) fatal("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(c, digest(), nullptr) != 1) fatal("EVP_DigestInit_ex");
  return c;
}

constexpr char kHex[] = "0123456789abcdef";

std::string toHex(const std::array<uint8_t, 32>& d) {
  std::string out(64, '\0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xf];
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(newContext()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(const void* data, size_t n) {
  if (n == 0) return;
  if (ctx_ == nullptr) ctx_ = newContext();
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) != 1) fatal("EVP_DigestUpdate");
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  if (ctx_ == nullptr) ctx_ = newContext();
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != out.size()) fatal("EVP_DigestFinal_ex");
  if (EVP_DigestInit_ex(c, digest(), nullptr) != 1) fatal("EVP_DigestInit_ex");
  return out;
}

std::string Sha256::finishHex() { return toHex(finish()); }

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, digest(), nullptr) != 1 || len != out.size())
    fatal("EVP_Digest");
  return out;
}

std::string sha256Hex(std::string_view data) { return toHex(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A key longer than the block is replaced by its digest (as HMAC itself
  // does), which also keeps the length within HMAC()'s int.
  std::array<uint8_t, 32> shortKey{};
  if (key.size() > 64) {
    shortKey = sha256(key);
    key = std::string_view(reinterpret_cast<const char*>(shortKey.data()), shortKey.size());
  }
  // HMAC() treats a null key pointer as "no key"; an empty key needs a real
  // address.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const auto* d = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), out, &len) == nullptr || len != 32)
    fatal("HMAC");
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace molvex
