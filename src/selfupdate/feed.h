// The signed update feed: its envelope, the manifest it carries and the
// package records, the strict reader of both, the signature check and the
// rules a verified manifest must meet. Nothing in a feed is read before its
// signature holds. Pure functions over bytes, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace molvex::selfupdate {

inline constexpr size_t maxFeedBytes = 262'144;
inline constexpr size_t maxNotesBytes = 65'536;
inline constexpr int64_t maxPackageBytes = 536'870'912;

struct FeedEnvelope {
  std::string manifest;   // standard base64 of the manifest's bytes
  std::string signature;  // standard base64 of the Ed25519 signature
};

struct FeedPackage {
  std::string file;
  int64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits, either case
};

struct FeedPackages {
  std::optional<FeedPackage> windows;  // "windows-amd64"
  std::optional<FeedPackage> macos;    // "macos-universal"
  // "additional": platform key and package, in the feed's order.
  std::vector<std::pair<std::string, FeedPackage>> additional;
};

struct FeedManifest {
  std::string version;
  std::string notes;
  FeedPackages packages;
};

// The platform keys the "additional" packages may use and their file names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> additionalFiles{{
    {"windows-386", "MolvexPelorin-x86.exe"},
    {"windows-arm64", "MolvexPelorin-arm64.exe"},
    {"darwin-amd64", "MolvexPelorin-x86_64.dmg"},
    {"darwin-arm64", "MolvexPelorin-aarch64.dmg"},
    {"linux-deb-amd64", "MolvexPelorin-x86_64.deb"},
    {"linux-deb-arm64", "MolvexPelorin-aarch64.deb"},
    {"linux-rpm-amd64", "MolvexPelorin-x86_64.rpm"},
    {"linux-rpm-arm64", "MolvexPelorin-aarch64.rpm"},
    {"linux-suse-rpm-amd64", "MolvexPelorin-suse-x86_64.rpm"},
    {"linux-suse-rpm-arm64", "MolvexPelorin-suse-aarch64.rpm"},
}};
inline constexpr std::string_view windowsFile = "MolvexPelorin.exe";
inline constexpr std::string_view macosFile = "MolvexPelorin-macOS-Universal.zip";

// Strict decoding: valid UTF-8 first, one JSON value and nothing after it
// but white space, no key the record lacks at any level, no key twice.
// The errors are internal; callers give their own sentence.
Result<FeedEnvelope> decodeFeedEnvelope(std::string_view bytes);
Result<FeedManifest> decodeFeedManifest(std::string_view bytes);

// Strict standard base64 (padding, no white space, zero unused bits).
std::optional<std::string> decodeStrictBase64(std::string_view text);

// The key text trimmed of white space and decoded: exactly 32 bytes, or
// nothing.
std::optional<std::string> decodeUpdateKey(std::string_view text);

// The envelope checked against the key (32 bytes) and line (the 26-byte
// line that opens every signed message), then the manifest decoded and
// validated. Errors: the format, signature and contents sentences.
Result<FeedManifest> verifyFeed(std::string_view body, std::string_view key, std::string_view line);

// True when the manifest meets every rule of a verified feed.
bool validFeed(const FeedManifest& manifest);

// The package's digest as 32 bytes when its size and "sha256" are valid.
std::optional<std::array<uint8_t, 32>> packageDigest(const FeedPackage& package);

}  // namespace molvex::selfupdate
