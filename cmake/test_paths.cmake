# The sources that carry this build tree's paths to the tests (see
# molvex_test_paths in molvex.cmake). Also a script, run at build time once
# generator expressions have their values:
#   cmake -DHEADER=name.h -DVALUES=dir -DNAMES=A,B -DOUT=file.cpp -P test_paths.cmake
# writes OUT defining each NAME from the file VALUES/NAME, which holds the
# value byte for byte.

# The C string literal (quotes included) holding text exactly: a backslash,
# a double quote and a question mark (no trigraph) are escaped, and every
# byte that is not printable ASCII (line breaks, control and non-ASCII bytes)
# is written in octal, so a clone under any folder name still compiles.
function(molvex_c_string out text)
  set(literal "\"")
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" length)
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    math(EXPR code "0x${byte}")
    if(code EQUAL 34 OR code EQUAL 63 OR code EQUAL 92)
      string(ASCII ${code} char)
      string(APPEND literal "\\${char}")
    elseif(code GREATER_EQUAL 32 AND code LESS 127)
      string(ASCII ${code} char)
      string(APPEND literal "${char}")
    else()
      math(EXPR high "${code} / 64")
      math(EXPR middle "${code} / 8 % 8")
      math(EXPR low "${code} % 8")
      string(APPEND literal "\\${high}${middle}${low}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  string(APPEND literal "\"")
  set(${out} "${literal}" PARENT_SCOPE)
endfunction()

# The header declaring the given names, the same in every clone.
function(molvex_test_paths_header out)
  set(text "// Paths of this build tree; the values are written by CMake.\n#pragma once\n\n")
  foreach(name IN LISTS ARGN)
    string(APPEND text "namespace molvex::test_paths { extern const char value_${name}[]; }\n"
           "#define ${name} (::molvex::test_paths::value_${name})\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The source defining the given names, each from the file values/<name>.
function(molvex_test_paths_source out header values)
  set(text "// Written by CMake.\n#include \"${header}\"\n\n")
  foreach(name IN LISTS ARGN)
    file(READ "${values}/${name}" value)
    molvex_c_string(literal "${value}")
    string(APPEND text "const char molvex::test_paths::value_${name}[] = ${literal};\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "," ";" names "${NAMES}")
  molvex_test_paths_source(text "${HEADER}" "${VALUES}" ${names})
  file(WRITE "${OUT}" "${text}")
endif()
