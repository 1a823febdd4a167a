# The linker's response file for an executable that opens the window
# module: every name of ours that the module leaves undefined is kept in
# the executable's link (--undefined) and put in its dynamic symbol table
# (--export-dynamic-symbol), so the module binds to the executable's one
# copy of the program and never brings a second.
#   cmake -DNM=<nm> -DMODULE=<module> -DOUT=<file> -P imports.cmake
execute_process(COMMAND "${NM}" -D --undefined-only --format=posix "${MODULE}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${MODULE}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Our names: the namespace molvex, its members, their type data.
  if(line MATCHES "^(_Z(T[IVS]|GV)?N[KVRO]*6molvex[^ @]*)")
    string(APPEND content "--undefined=${CMAKE_MATCH_1}\n--export-dynamic-symbol=${CMAKE_MATCH_1}\n")
  endif()
endforeach()
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
