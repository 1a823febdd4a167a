# The build step that writes the tests' paths into a source, run on a value
# that breaks a plain C string (quote, backslash, line breaks, a
# trigraph, non-ASCII),
# in a folder whose name has them too; the source must compile and give the
# value back byte for byte.
#   cmake -DCXX=compiler -DSCRATCH=folder -P test_paths_test.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/test_paths.cmake")

set(dir "${SCRATCH}/q\"b\\x")
# file(MAKE_DIRECTORY) would read the backslash as a separator.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND mkdir -p "${dir}/values" RESULT_VARIABLE rc)
set(value "/home/a\"b\\c/d\\\"e\n\r\tf; g??=h $x */ жёлтый\\")
file(WRITE "${dir}/values/MOLVEX_PROBE_PATH" "${value}")
file(WRITE "${dir}/values/MOLVEX_EMPTY_PATH" "")
molvex_test_paths_header(declared MOLVEX_PROBE_PATH MOLVEX_EMPTY_PATH)
file(WRITE "${dir}/probe_paths.h" "${declared}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DHEADER=probe_paths.h" "-DVALUES=${dir}/values"
          "-DNAMES=MOLVEX_PROBE_PATH,MOLVEX_EMPTY_PATH" "-DOUT=${dir}/probe_paths.cpp"
          -P "${CMAKE_CURRENT_LIST_DIR}/../../cmake/test_paths.cmake"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the source failed: ${rc}")
endif()

file(WRITE "${dir}/main.cpp" [=[
#include <cstdio>
#include <cstring>
#include "probe_paths.h"
int main(int, char** argv) {
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::strlen(MOLVEX_EMPTY_PATH) != 0) return 1;
  std::fwrite(MOLVEX_PROBE_PATH, 1, std::strlen(MOLVEX_PROBE_PATH), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
]=])
execute_process(
  COMMAND "${CXX}" -std=c++23 -Wall -Werror -trigraphs "-I${dir}" "${dir}/main.cpp" "${dir}/probe_paths.cpp" -o "${dir}/probe"
  RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  file(READ "${dir}/probe_paths.cpp" source)
  message(FATAL_ERROR "the written source does not compile:\n${errors}\n${source}")
endif()
execute_process(COMMAND "${dir}/probe" "${dir}/got" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe failed: ${rc}")
endif()
file(READ "${dir}/got" got HEX)
string(HEX "${value}" want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "the probe gave ${got}, not ${want}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
