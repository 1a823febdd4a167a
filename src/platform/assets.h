#pragma once

// The window pages, embedded at build time from the built page tree
// (frontend-build). Read-only data with static storage duration: the views
// stay valid for the life of the process and are usable during static
// initialisation.

#include <span>
#include <string_view>

namespace molvex::platform {

struct Asset {
  std::string_view path;      // site path: "/index.html", "/pelorin.html", "/assets/…"
  std::string_view data;      // the file's bytes; a NUL byte follows them
  std::string_view mimeType;  // Content-Type to serve it with, e.g. "text/javascript; charset=utf-8"
};

// The asset at exactly `path`, or nullptr. No query stripping and no "/" to
// "/index.html" mapping: the asset handler decides those.
const Asset* findAsset(std::string_view path);

// Every asset, sorted by path.
std::span<const Asset> allAssets();

}  // namespace molvex::platform
