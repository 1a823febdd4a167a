/*
 * Turns the bytes of a feed into a verified manifest. verifyFeed sets the order: decode the
 * envelope, undo its base64, check the Ed25519 signature, and only then decode the manifest and
 * hold it to validFeed. Both decoders share strictValue and a set of field tables that are nested
 * as the records are. packageDigest serves the validation and also callers that need the digest
 * itself.
 */
#include "selfupdate/feed.h"

#include <sodium.h>

#include <algorithm>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "selfupdate/messages.h"
#include "selfupdate/version.h"

namespace molvex::selfupdate {
namespace {

Error invalid() { return Error(msg::kJSONInvalid, ErrorKind::Invalid); }

// All four tables use this policy, so a nested record is read as strictly as the outer one. Both
// callbacks give the same error, whichever field was at fault.
json::Policy strictPolicy() {
  return json::Policy{
      .match = json::KeyMatch::Exact,
      .strict = true,
      .nullRecord = true,
      .notObject = [] { return invalid(); },
      .mismatch = [](std::string_view, json::Expect) { return invalid(); },
      .context = {},
  };
}

// The function-local static is built once, even when several threads get here first together, and
// is handed out as const from then on. The other tables work the same way.
const json::Fields<FeedEnvelope>& envelopeFields() {
  static const json::Fields<FeedEnvelope> f = [] {
    json::Fields<FeedEnvelope> t(strictPolicy());
    t.field("manifest", &FeedEnvelope::manifest).field("signature", &FeedEnvelope::signature);
    return t;
  }();
  return f;
}

const json::Fields<FeedPackage>& packageFields() {
  static const json::Fields<FeedPackage> f = [] {
    json::Fields<FeedPackage> t(strictPolicy());
    t.field("file", &FeedPackage::file).field("size", &FeedPackage::size).field("sha256", &FeedPackage::sha256);
    return t;
  }();
  return f;
}

const json::Fields<FeedPackages>& packagesFields() {
  static const json::Fields<FeedPackages> f = [] {
    json::Fields<FeedPackages> t(strictPolicy());
    t.field("windows-amd64", &FeedPackages::windows, packageFields())
        .field("macos-universal", &FeedPackages::macos, packageFields())
        .custom("additional",
                [](const json::Value& v, FeedPackages& rec, const auto&) -> Result<void> {
                  // A null counts as no additional packages; any other value that is not an object
                  // fails.
                  if (v.isNull()) return {};
                  if (!v.isObject()) return fail(invalid());
                  rec.additional.clear();
                  // The member's name is kept as the platform key without a check here; validFeed
                  // later holds it against additionalFiles.
                  for (const json::Member& m : v.asObject())
                    rec.additional.emplace_back(m.first, MX_TRY(packageFields().decodeObject(m.second, {}, {})));
                  return {};
                },
                {});
    return t;
  }();
  return f;
}

const json::Fields<FeedManifest>& manifestFields() {
  static const json::Fields<FeedManifest> f = [] {
    json::Fields<FeedManifest> t(strictPolicy());
    t.field("version", &FeedManifest::version)
        .field("notes", &FeedManifest::notes)
        .field("packages", &FeedManifest::packages, packagesFields());
    return t;
  }();
  return f;
}

// One JSON value of valid UTF-8, nothing but white space after it.
Result<json::Value> strictValue(std::string_view bytes) {
  // Tested before the parse so that bad encoding gets its own error instead of the general one.
  if (!isValidUTF8(bytes)) return fail(msg::kJSONNotUTF8, ErrorKind::Invalid);
  // Trailing data and every other fault alike: callers word the failure.
  auto v = json::parse(bytes, {.maxBytes = maxFeedBytes + 1, .maxDepth = 8});
  if (!v) return fail(msg::kJSONInvalid, ErrorKind::Invalid);
  return v;
}

bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Expects a character that has passed hexDigits; any other gives a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<FeedEnvelope> decodeFeedEnvelope(std::string_view bytes) {
  json::Value v = MX_TRY(strictValue(bytes));
  // A top-level null or array is refused here, before the field table is asked.
  if (!v.isObject()) return fail(invalid());
  return envelopeFields().decode(v);
}

Result<FeedManifest> decodeFeedManifest(std::string_view bytes) {
  json::Value v = MX_TRY(strictValue(bytes));
  if (!v.isObject()) return fail(invalid());
  return manifestFields().decode(v);
}

std::optional<std::string> decodeStrictBase64(std::string_view text) {
  // Four characters give at most three bytes, and the 3 extra bytes cover a length that is no
  // multiple of four: 8 characters get 9 bytes of room for at most 6. Empty text decodes to an
  // empty string, not to nothing.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  // The first null names no characters to ignore, so white space fails. The second asks for no end
  // position, which makes libsodium fail when text is left over after the value.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &n,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

// Only white space at the ends is dropped; a space or line break inside the text fails the strict
// decoding.
std::optional<std::string> decodeUpdateKey(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  auto key = decodeStrictBase64(text);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  return key;
}

std::optional<std::array<uint8_t, 32>> packageDigest(const FeedPackage& package) {
  // Both ends are allowed: 1 byte up to 536,870,912. A bad size yields nothing, just as a bad hash
  // does.
  if (package.size < 1 || package.size > maxPackageBytes) return std::nullopt;
  if (package.sha256.size() != 64 || !hexDigits(package.sha256)) return std::nullopt;
  std::array<uint8_t, 32> d{};
  // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167.
  for (size_t i = 0; i < 32; ++i)
    d[i] = static_cast<uint8_t>(hexValue(package.sha256[2 * i]) << 4 | hexValue(package.sha256[2 * i + 1]));
  return d;
}

bool validFeed(const FeedManifest& m) {
  if (!parseUpdateVersion(m.version)) return false;
  if (m.notes.size() > maxNotesBytes || !isValidUTF8(m.notes)) return false;
  const FeedPackages& p = m.packages;
  // Windows and macOS packages are mandatory. packageFor in check.cpp relies on this when it
  // dereferences them, so keep the two in step.
  if (!p.windows || p.windows->file != windowsFile || !packageDigest(*p.windows)) return false;
  if (!p.macos || p.macos->file != macosFile || !packageDigest(*p.macos)) return false;
  for (const auto& [key, pkg] : p.additional) {
    // One unknown platform key, or a file name other than the one listed for its key, refuses the
    // whole manifest, even for platforms that would not use that package.
    auto row =
        std::find_if(additionalFiles.begin(), additionalFiles.end(), [&](const auto& r) { return r.first == key; });
    if (row == additionalFiles.end() || pkg.file.empty() || pkg.file != row->second || !packageDigest(pkg))
      return false;
  }
  return true;
}

Result<FeedManifest> verifyFeed(std::string_view body, std::string_view key, std::string_view line) {
  auto envelope = decodeFeedEnvelope(body);
  if (!envelope) return fail(msg::kFeedFormat, ErrorKind::Invalid);
  auto manifest = decodeStrictBase64(envelope->manifest);
  auto signature = decodeStrictBase64(envelope->signature);
  // The verify call below takes bare pointers for the signature and the key and reads 64 and 32
  // bytes from them, so both lengths must be settled first.
  if (!manifest || !signature || signature->size() != crypto_sign_BYTES || key.size() != crypto_sign_PUBLICKEYBYTES)
    return fail(msg::kFeedSignature, ErrorKind::Invalid);
  // May be called again: libsodium returns 1 when it is already set up, so only a negative result
  // is a failure.
  if (sodium_init() < 0) return fail(msg::kFeedSignature, ErrorKind::Invalid);
  std::string message;
  message.reserve(line.size() + manifest->size());
  // The signature covers the line followed by the manifest's decoded bytes, not its base64 text.
  // Without the line in front, a correctly signed manifest would not verify.
  message.append(line).append(*manifest);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return fail(msg::kFeedSignature, ErrorKind::Invalid);
  // The manifest's JSON is parsed only once the signature has held. A decoding fault and a broken
  // rule give the same sentence.
  auto decoded = decodeFeedManifest(*manifest);
  if (!decoded || !validFeed(*decoded)) return fail(msg::kFeedContents, ErrorKind::Invalid);
  return decoded;
}

}  // namespace molvex::selfupdate
