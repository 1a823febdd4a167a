# Included by the top-level CMakeLists.txt before any package when
# MOLVEX_FUZZ is on: every source of every package is built with libFuzzer's
# coverage and the sanitizers, so fuzz/CMakeLists.txt can link packages whole.
# fuzz/run.sh configures such a build (clang-16) and runs the targets.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR
    "fuzz: libFuzzer needs clang, got ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER}; "
    "configure with -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 "
    "(apt-get install -y clang-16 libclang-rt-16-dev)")
endif()
if(NOT MOLVEX_SANITIZE)
  message(FATAL_ERROR "fuzz: configure with -DMOLVEX_SANITIZE=ON as well")
endif()

# clang before 19 reports __cpp_concepts as 201907, so libstdc++ 12 leaves
# <expected> empty although clang 16 compiles it; announce the newer value
# when that is what stands between the two.
include(CheckCXXSourceCompiles)
set(expected_probe [=[
#include <expected>
#include <string>
#include <variant>
std::expected<int, std::string> f(int x) {
  if (x) return x;
  return std::unexpected(std::string("e"));
}
std::expected<void, std::string> g() { return {}; }
int main() { std::variant<int, std::string> v = "x"; return f(1).value() + g().has_value() + (int)v.index(); }
]=])
set(CMAKE_REQUIRED_FLAGS "-std=c++23")
check_cxx_source_compiles("${expected_probe}" MOLVEX_FUZZ_EXPECTED_PLAIN)
if(NOT MOLVEX_FUZZ_EXPECTED_PLAIN)
  set(workaround -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  list(JOIN workaround " " workaround_str)
  set(CMAKE_REQUIRED_FLAGS "-std=c++23 ${workaround_str}")
  check_cxx_source_compiles("${expected_probe}" MOLVEX_FUZZ_EXPECTED_WORKAROUND)
  if(NOT MOLVEX_FUZZ_EXPECTED_WORKAROUND)
    message(FATAL_ERROR "fuzz: ${CMAKE_CXX_COMPILER} cannot compile <expected> from this C++ library")
  endif()
  message(STATUS "fuzz: <expected> needs -D__cpp_concepts=202002L with this clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${workaround}>")
endif()
unset(CMAKE_REQUIRED_FLAGS)

add_compile_options(-fsanitize=fuzzer-no-link -gline-tables-only)
add_compile_definitions(MOLVEX_FUZZ_BUILD=1)
