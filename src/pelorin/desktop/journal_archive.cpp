/*
 * Writes and reads the encrypted journal file. Encoding makes a header with a fresh salt, derives
 * the key from it, joins the records as lines and seals them, bound to that header. Decoding goes
 * the other way: it checks the header, derives the same key, authenticates the whole body and only
 * then splits it into lines. A line must pass a token count before the JSON parser sees it, and
 * must then yield an entry with an id not seen before. One bad line fails the whole file, so a
 * caller gets a complete archive or an error.
 */
#include "pelorin/desktop/journal_archive.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/random.h"

#ifndef MOLVEX_JOURNAL_KEY_MATERIAL
#error "MOLVEX_JOURNAL_KEY_MATERIAL must be set by the build"
#endif
#ifndef MOLVEX_JOURNAL_KEY_LABEL
#error "MOLVEX_JOURNAL_KEY_LABEL must be set by the build"
#endif

namespace molvex::pelorin {

const Error errInvalidArchive("Файл повреждён или не является журналом Molvex Pelorin", ErrorKind::Corrupt);
const Error errArchiveVersion("Версия файла .mlog не поддерживается. Проверьте обновления Pelorin",
                              ErrorKind::Unsupported);

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Four letters, a zero byte and the version byte come first, so the salt takes bytes 6 to 37 and
// the header is 6 + 32 = 38 bytes.
constexpr size_t kSaltOffset = 6;
constexpr size_t kSaltSize = 32;
constexpr unsigned char kVersion = 1;
constexpr std::string_view kSealedPrefix = "MVCLIENT1.";

const Error errCipher("Не удалось подготовить шифрование журнала");

// Function-local statics are built on first use, so the lock and the override work whatever the
// order of static initialisation. The override is to be touched only under this lock.
std::mutex& keyMu() {
  static std::mutex mu;
  return mu;
}
std::optional<ArchiveKey>& keyOverride() {
  static std::optional<ArchiveKey> key;
  return key;
}

struct CipherCtx {
  // May be null when allocation fails, so users test p before the first call; freeing null does
  // nothing.
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// --- the token bound

class TokenReader {
 public:
  explicit TokenReader(std::string_view s) : s_(s) {}

  // Counts tokens up to the end; false on a syntax error or once `limit`
  // reads would not reach the end.
  bool within(size_t reads) {
    size_t count = 0;
    for (;;) {
      skipSpace();
      // The end counts as a read of its own: with 5 reads, {"a":1} passes with its 4 tokens, and
      // with 4 reads it fails. An open bracket or a key without its value fails as well.
      if (pos_ == s_.size()) return stack_.empty() && expect_ != Expect::Colon && reads > count;
      if (count + 1 >= reads) return false;  // this read yields a token, and then no read is left for the end
      if (!next()) return false;
      ++count;
    }
  }

 private:
  // What may come next. The two OrClose states for keys and values exist only right after an
  // opening bracket, which lets {} and [] pass.
  enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // After a complete value: a comma or the container's end, or (at the
  // top) another value.
  void valueDone() { expect_ = stack_.empty() ? Expect::Value : Expect::CommaOrClose; }

  // Consumes one token. Colons and commas are skipped on the way to it and not counted, so {"a":1}
  // makes four tokens: the brackets, the key and the number.
  bool next() {
    for (;;) {
      // Read without a bounds check: within returns at the end of the text before calling, and the
      // branches that loop test for the end themselves.
      char c = s_[pos_];
      switch (expect_) {
        case Expect::Colon:
          if (c != ':') return false;
          ++pos_;
          expect_ = Expect::Value;
          skipSpace();
          if (pos_ == s_.size()) return false;
          continue;
        case Expect::CommaOrClose:
          if (c == ',') {
            ++pos_;
            // A comma demands another key or value, not a close, so "[1,]" and a trailing comma in
            // an object are refused.
            expect_ = stack_.back() == '{' ? Expect::Key : Expect::Value;
            skipSpace();
            if (pos_ == s_.size()) return false;
            continue;
          }
          return close(c);
        case Expect::KeyOrClose:
          if (c == '}') return close(c);
          [[fallthrough]];
        case Expect::Key:
          if (c != '"' || !string()) return false;
          expect_ = Expect::Colon;
          return true;
        case Expect::ValueOrClose:
          if (c == ']') return close(c);
          [[fallthrough]];
        case Expect::Value:
          return value(c);
      }
      return false;
    }
  }

  bool close(char c) {
    // The bracket must match the innermost open one, so "[1}" fails.
    if (stack_.empty() || !((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '['))) return false;
    ++pos_;
    stack_.pop_back();
    // Has to follow the pop: the closed container is now a finished value of its parent, and the
    // parent's state depends on what is left on the stack.
    valueDone();
    return true;
  }

  bool value(char c) {
    if (c == '{' || c == '[') {
      ++pos_;
      stack_.push_back(c);
      expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
      return true;
    }
    bool ok = false;
    if (c == '"')
      ok = string();
    else if (c == '-' || (c >= '0' && c <= '9'))
      ok = number();
    else
      ok = literal("true") || literal("false") || literal("null");
    if (ok) valueDone();
    return ok;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      // Unsigned, so that bytes of 0x80 and above do not compare as negative and fall under the
      // control character test. Whether they form valid UTF-8 is not checked here.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        if (e == 'u') {
          // The escape takes six characters, backslash, u and four hex digits, and all must lie
          // inside the text before they are read. Surrogate pairs are not matched up.
          if (pos_ + 6 > s_.size()) return false;
          for (size_t i = 2; i < 6; ++i)
            if (!hex(s_[pos_ + i])) return false;
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: in "01" the 1 is left over and fails the delimiter test below,
    // while "0.5" and "-0" pass.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // A number must end at a delimiter, not run into a letter.
    if (pos_ < s_.size()) {
      char c = s_[pos_];
      if (!(c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<char> stack_;
  Expect expect_ = Expect::Value;
};

// --- records

Result<void> decodeLine(std::string_view line, JournalArchive& out, std::set<std::string>& ids) {
  // Tested before any parsing, so the first row over the limit costs no work.
  if (out.rows.size() >= kArchiveMaxRows) return fail(errInvalidArchive);
  // Counting first keeps a short line of countless tiny values from growing into a large tree in
  // the parser.
  if (!boundedArchiveRecord(line)) return fail(errInvalidArchive);
  auto parsed = json::parse(line, {.maxBytes = kArchiveMaxBytes, .maxDepth = 64});
  if (!parsed || !parsed->isObject()) return fail(errInvalidArchive);
  const json::Value* entryJSON = parsed->find("entry");
  if (entryJSON == nullptr || !entryJSON->isObject()) return fail(errInvalidArchive);
  auto entry = DesktopEntry::fromJSON(*entryJSON);
  if (!entry) return fail(errInvalidArchive);

  std::vector<FGISExchange> pairs;
  // A missing list and a null one both mean no exchanges; any other value that is not an array
  // fails the file.
  if (const json::Value* list = parsed->find("exchanges"); list != nullptr && !list->isNull()) {
    if (!list->isArray() || list->asArray().size() > kArchiveMaxExchanges) return fail(errInvalidArchive);
    for (const json::Value& item : list->asArray()) {
      // A request body in the clear is refused outright, even when a sealed one stands beside it.
      if (!item.isObject() || item.asObject().contains("requestBody")) return fail(errInvalidArchive);
      auto e = exchangeFromJSON(item);
      if (!e) return fail(errInvalidArchive);
      // Only an exchange with a nonzero omitted may lack a sealed request; the others must carry
      // one with the known prefix.
      if (e->omitted == 0 && !e->sealedRequest.starts_with(kSealedPrefix)) return fail(errInvalidArchive);
      pairs.push_back(std::move(*e));
    }
  }
  // The id is the key of the exchanges map, so a repeated one would replace the exchanges of an
  // earlier row.
  if (entry->id.empty() || !ids.insert(entry->id).second) return fail(errInvalidArchive);
  // Uses entry->id, so it must come before the entry is moved into the rows.
  out.exchanges[entry->id] = std::move(pairs);
  out.rows.push_back(std::move(*entry));
  return {};
}

}  // namespace

ArchiveKey archiveKey() {
  std::lock_guard lock(keyMu());
  // The caller gets a copy made under the lock, which it may wipe without touching the override.
  if (keyOverride()) return *keyOverride();
  return ArchiveKey{MOLVEX_JOURNAL_KEY_MATERIAL, MOLVEX_JOURNAL_KEY_LABEL};
}

#ifdef MOLVEX_TEST_BUILD
void setArchiveKeyForTest(std::optional<ArchiveKey> key) {
  std::lock_guard lock(keyMu());
  keyOverride() = std::move(key);
}
#endif

// --- cipher

ArchiveCipher::~ArchiveCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Copies the key and wipes the source, so one object holds it at a time. A cipher that was moved
// from must not be used again.
ArchiveCipher::ArchiveCipher(ArchiveCipher&& other) noexcept : key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

Result<ArchiveCipher> archiveCipher(std::string_view header) {
  if (header.size() != kArchiveHeaderSize) return fail(errCipher);
  ArchiveKey key = archiveKey();
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return fail(errCipher);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!kctx) return fail(errCipher);
  char digest[] = "SHA256";
  // The parameters below hold pointers and copy nothing: digest, salt and key must stay alive and
  // unchanged until the derivation is done. They need writable memory, hence the copy of the salt.
  std::string salt(header.substr(kSaltOffset, kSaltSize));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.material.data(), key.material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, key.label.data(), key.label.size()),
      OSSL_PARAM_construct_end(),
  };
  ArchiveCipher cipher;
  int ok = EVP_KDF_derive(kctx.get(), cipher.key_.data(), cipher.key_.size(), params);
  // Wiped before the result is looked at, so the material is cleared on failure as well.
  OPENSSL_cleanse(key.material.data(), key.material.size());
  if (ok != 1) return fail(errCipher);
  return cipher;
}

Result<std::string> ArchiveCipher::seal(std::string_view plaintext, std::string_view aad) const {
  // The bound also keeps the length within int for the casts below.
  if (plaintext.size() > kArchiveMaxBytes) return fail(errCipher);
  std::string out = randomBytes(kNonceSize);
  // Nonce, ciphertext and tag share one buffer: 100 bytes of text give 12 + 100 + 16 = 128.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  // The order is fixed: cipher, nonce length, key and nonce, associated data (passed with no
  // output buffer), text, final step. The tag can be read only after the final step, which adds no
  // bytes in GCM.
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key_.data(), o) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.p, o + kNonceSize, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      static_cast<size_t>(len) != plaintext.size() || EVP_EncryptFinal_ex(c.p, o + kNonceSize + len, &len) != 1 ||
      len != 0 || EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, o + kNonceSize + plaintext.size()) != 1)
    return fail(errCipher);
  return out;
}

Result<std::string> ArchiveCipher::open(std::string_view sealed, std::string_view aad) const {
  // The smallest sealed message is 28 bytes, a nonce and a tag around empty text; anything shorter
  // would make n below wrap around.
  if (sealed.size() < kNonceSize + kTagSize || sealed.size() > kArchiveMaxBytes) return fail(errInvalidArchive);
  const unsigned char* in = bytes(sealed);
  size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + kNonceSize + n, kTagSize);
  CipherCtx c;
  int len = 0;
  // A failure to set up the cipher is reported as errCipher, so it is not mistaken for a damaged
  // file.
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, key_.data(), in) != 1)
    return fail(errCipher);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The text written here is unproven until the final step has compared the tag, so it is wiped on
  // failure and not returned. The associated data must equal what seal was given, byte for byte.
  if (EVP_DecryptUpdate(c.p, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.p, o, &len, in + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(c.p, o + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(errInvalidArchive);
  }
  return out;
}

// --- the file

json::Object archiveRecord(const DesktopEntry& entry, const std::vector<FGISExchange>& exchanges) {
  json::Object record;
  record.set("entry", entry.toJSON());
  if (!exchanges.empty()) {
    json::Array list;
    list.reserve(exchanges.size());
    for (const auto& e : exchanges) list.emplace_back(exchangeJSON(e));
    record.set("exchanges", std::move(list));
  }
  return record;
}

Result<std::string> encodeArchive(const json::Array& records) {
  std::string header = "MLOG";
  header.push_back('\0');
  header.push_back(static_cast<char>(kVersion));
  header += randomBytes(kSaltSize);
  // The header must be complete by now: its salt feeds the key, and its bytes are authenticated
  // with the body.
  ArchiveCipher cipher = MX_TRY(archiveCipher(header));

  std::string plaintext;
  for (const json::Value& record : records) {
    plaintext += json::write(record);
    plaintext.push_back('\n');
    // Checked after each record, so an oversized journal stops early. With 28 bytes of seal and 38
    // of header, the text may reach 67,108,864 - 66 = 67,108,798 bytes, newlines included.
    if (plaintext.size() + kArchiveSealOverhead + kArchiveHeaderSize > kArchiveMaxBytes)
      return fail("Журнал превышает 64 МиБ", ErrorKind::Invalid);
  }
  std::string sealed = MX_TRY(cipher.seal(plaintext, header));
  return header + sealed;
}

bool boundedArchiveRecord(std::string_view line) { return TokenReader(line).within(kArchiveTokenReads); }

json::Value JournalArchive::view() const {
  json::Array journal;
  journal.reserve(rows.size());
  for (const auto& row : rows) journal.emplace_back(row.pageJSON());  // staff issues from the text
  return json::Object{{"name", name}, {"journal", std::move(journal)}};
}

Result<JournalArchive> decodeArchive(std::string_view data) {
  // The size test comes first because the lines below index into the header. The explicit length
  // of 5 keeps the zero byte in the comparison.
  if (data.size() < kArchiveHeaderSize || data.size() > kArchiveMaxBytes ||
      data.substr(0, 5) != std::string_view("MLOG\0", 5))
    return fail(errInvalidArchive);
  // Judged before decryption, so a file of another version gets its own message and not the one
  // for a damaged file.
  if (static_cast<unsigned char>(data[5]) != kVersion) return fail(errArchiveVersion);
  std::string_view header = data.substr(0, kArchiveHeaderSize);
  ArchiveCipher cipher = MX_TRY(archiveCipher(header));
  std::string plaintext = MX_TRY(cipher.open(data.substr(kArchiveHeaderSize), header));
  if (plaintext.empty()) return fail(errInvalidArchive);

  JournalArchive out;
  std::set<std::string> ids;
  std::string_view rest = plaintext;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a newline nl is npos and the line is all that remains, so the last record may lack
    // its line end.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    MX_CHECK(decodeLine(line, out, ids));
  }
  // Text of nothing but line ends gets this far without a row and is invalid too.
  if (out.rows.empty()) return fail(errInvalidArchive);
  return out;
}

}  // namespace molvex::pelorin
