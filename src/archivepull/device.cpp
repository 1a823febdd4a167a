/*
 * Gives a computer a stable identity towards each archive server. A random seed is read from a
 * small JSON file, or created there on first use, and is then combined with the server address
 * into a token. The host name, cleaned for display, travels beside the token but has no part in
 * it, so renaming the computer keeps the binding. Losing or replacing the seed changes every
 * token, which is why a damaged file is reported and not regenerated.
 */
#include "archivepull/device.h"

#include <unistd.h>

#include <cerrno>

#include "archivepull/messages.h"
#include "platform/fs/durable.h"
#include "base/encoding.h"
#include "platform/fs/fs.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace molvex::archivepull {

namespace {

// Fixed forever: changing it changes every computer's token.
constexpr std::string_view kTokenLabel = "molvex-archive-device-v1:";
static_assert(kTokenLabel.size() == 25);

// A seed file holds 64 hex digits in quotes, 66 bytes, so this leaves room for white space.
constexpr size_t kMaxSeedFileBytes = 128;
constexpr size_t kNameCut = 96;  // a character beginning at or before this byte is kept

}  // namespace

// The seed is the HMAC key and the label plus address the message. Lowering the case makes
// addresses that differ only in case share a token; any other difference, such as a trailing
// slash, gives another one.
std::string deviceToken(std::string_view seed, std::string_view server) {
  std::string message(kTokenLabel);
  message += toLowerSimple(server);
  return hexEncode(hmacSha256(seed, message));
}

std::string cleanComputerName(std::string_view raw) {
  std::string spaced;
  for (size_t i = 0; i < raw.size();) {
    Rune r = decodeRune(raw, i);
    // Bytes that do not decode are copied as they are; only valid control characters become
    // spaces.
    if (r.valid && isControl(r.cp))
      spaced += ' ';
    else
      spaced.append(raw.substr(i, r.len));
    i += r.len;
  }
  std::string_view name = trimSpace(spaced);
  // The loop tests where a character begins, not where it ends: a two-byte letter starting at byte
  // 96 is kept whole, giving 98 bytes.
  size_t end = 0;
  while (end < name.size() && end <= kNameCut) end += decodeRune(name, end).len;
  std::string out(name.substr(0, end));
  if (out.empty()) return msg::kDefaultComputerName;
  return out;
}

std::string archiveComputerName() {
  char buf[256] = {};
  std::string host;
  // The last byte of the zeroed buffer is never offered, so even a truncated name stays
  // terminated. On failure the host stays empty and the default name results.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  return cleanComputerName(host);
}

Result<Device> archiveDevice(const std::string& folder, std::string_view server) {
  const std::string path = folder + "/" + kDeviceSeedFile;
  std::string seed;
  auto st = fs::current().lstat(path);
  // Only a file that does not exist leads to a new seed. Any other lstat error must stop here, or
  // a passing fault would replace the identity.
  if (!st && st.error().sysErrno() == ENOENT) {
    seed = randomBytes(32);
    // The folder is flushed too: the server knows this computer by the
    // token handed out from here on, so a power cut must not take the seed.
    auto saved = writeJSON(path, json::Value(hexEncode(seed)));
    if (!saved) return fail(Error(msg::kSeedSave, ErrorKind::IO));
  } else {
    auto unreadable = [] { return fail(Error(msg::kSeedRead, ErrorKind::IO)); };
    if (!st || st->type != fs::FileType::Regular || st->size > kMaxSeedFileBytes) return unreadable();
    auto damaged = [] { return fail(Error(msg::kSeedDamaged, ErrorKind::Corrupt)); };
    // The size limit and the refusal of links are repeated because the file could change after
    // lstat.
    auto text = fs::readFile(path, {.maxBytes = kMaxSeedFileBytes, .noFollow = true});
    if (!text) return damaged();
    auto v = json::parse(*text, {.maxBytes = kMaxSeedFileBytes});
    // The token check fits the seed as well: 64 lower-case hex digits decode to the 32 bytes made
    // above.
    if (!v || !v->isString() || !validDeviceToken(v->asString())) return damaged();
    auto bytes = hexDecode(v->asString());
    if (!bytes) return damaged();
    seed = std::move(*bytes);
  }
  return Device{.Token = deviceToken(seed, server), .ComputerName = archiveComputerName()};
}

}  // namespace molvex::archivepull
