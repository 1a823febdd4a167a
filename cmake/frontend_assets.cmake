# Writes OUT_DIR/assets.s (one .incbin per file under ASSET_ROOT) and
# OUT_DIR/assets.cpp (the sorted table behind molvex/platform/assets.h).
#   cmake -DASSET_ROOT=<frontend-build> -DOUT_DIR=<dir> -P frontend_assets.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT ASSET_ROOT OR NOT OUT_DIR)
  message(FATAL_ERROR "frontend_assets.cmake needs -DASSET_ROOT=... and -DOUT_DIR=...")
endif()
if(NOT IS_DIRECTORY "${ASSET_ROOT}")
  message(FATAL_ERROR "asset tree ${ASSET_ROOT} does not exist: the page build did not run")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ASSET_ROOT}" "${ASSET_ROOT}/*")
# Byte order, the order std::string_view compares in: findAsset searches it.
list(SORT files COMPARE STRING)
foreach(page index.html pelorin.html)
  if(NOT page IN_LIST files)
    message(FATAL_ERROR "asset tree ${ASSET_ROOT} has no ${page}")
  endif()
endforeach()

function(media_type out rel)
  string(TOLOWER "${rel}" lower)
  if(lower MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(lower MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(lower MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(lower MATCHES "\\.woff2$")
    set(type "font/woff2")
  elseif(lower MATCHES "\\.woff$")
    set(type "font/woff")
  elseif(lower MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(lower MATCHES "\\.png$")
    set(type "image/png")
  elseif(lower MATCHES "\\.(json|map)$")
    set(type "application/json")
  else()
    set(type "application/octet-stream")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(asm "# Generated from ${ASSET_ROOT}; do not edit.\n")
string(APPEND asm "\t.section .rodata.molvex_assets,\"a\",@progbits\n")
set(decls "")
set(rows "")
set(index 0)
foreach(rel IN LISTS files)
  # Site paths go into C++ literals and URLs unquoted: keep them plain.
  if(NOT rel MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "asset ${rel}: only letters, digits and . _ / - are allowed in built file names")
  endif()
  set(file "${ASSET_ROOT}/${rel}")
  file(SIZE "${file}" size)
  media_type(type "${rel}")
  set(sym "molvex_asset_${index}")
  string(REPLACE "\\" "\\\\" quoted "${file}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  math(EXPR with_nul "${size} + 1")
  string(APPEND asm
    "\t.balign 16\n"
    "\t.globl ${sym}\n"
    "\t.hidden ${sym}\n"
    "\t.type ${sym}, @object\n"
    "\t.size ${sym}, ${with_nul}\n"
    "${sym}:\n"
    "\t.incbin \"${quoted}\"\n"
    # The table below carries the size seen now; a file rewritten in between
    # must fail the build, not embed a cut or padded copy.
    "\t.if (. - ${sym}) != ${size}\n"
    "\t.error \"${rel} changed while it was being embedded; build again\"\n"
    "\t.endif\n"
    "\t.byte 0\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\n")
  string(APPEND rows "    {\"/${rel}\", {${sym}, ${size}}, \"${type}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")

set(cpp "// Generated from ${ASSET_ROOT}; do not edit.
#include \"platform/assets.h\"

#include <algorithm>

${decls}
namespace molvex::platform {
namespace {

constexpr Asset kAssets[] = {
${rows}};

}  // namespace

const Asset* findAsset(std::string_view path) {
  const auto it = std::lower_bound(std::begin(kAssets), std::end(kAssets), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != std::end(kAssets) && it->path == path ? &*it : nullptr;
}

std::span<const Asset> allAssets() { return kAssets; }

}  // namespace molvex::platform
")

file(MAKE_DIRECTORY "${OUT_DIR}")
file(WRITE "${OUT_DIR}/assets.s" "${asm}")
file(WRITE "${OUT_DIR}/assets.cpp" "${cpp}")
list(LENGTH files count)
message(STATUS "embedded ${count} page files")
