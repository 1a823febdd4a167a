# The window module's boundary, checked after a link:
#   cmake -DNM=<nm> -DEXE=<executable> -DIMPORTS=<rsp> -P boundary.cmake
# fails when the executable's dynamic symbol table lacks a name the module
# takes from it (a build that hides them links, and never opens a window);
#   cmake -DNM=<nm> -DMODULE=<module> -P boundary.cmake
# fails when the module defines an object of ours (a variable, a static
# member, type data), a second copy beside the executable's.
include("${CMAKE_CURRENT_LIST_DIR}/our_names.cmake")

function(dynamic_symbols file out)
  execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${file}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${file}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

if(DEFINED EXE)
  dynamic_symbols("${EXE}" lines)
  set(exported "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ")
      list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(STRINGS "${IMPORTS}" wanted REGEX "^--export-dynamic-symbol=")
  set(missing "")
  foreach(line IN LISTS wanted)
    string(REPLACE "--export-dynamic-symbol=" "" name "${line}")
    list(FIND exported "${name}" at)
    if(at EQUAL -1)
      string(APPEND missing "\n  ${name}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${EXE} does not export what the window module takes from it:${missing}")
  endif()
elseif(DEFINED MODULE)
  dynamic_symbols("${MODULE}" lines)
  set(objects "")
  foreach(line IN LISTS lines)
    # Data, read-only data, small data, weak and unique objects.
    if(line MATCHES "${MOLVEX_OUR_NAME} [BbDdGgRrSsVvu] ")
      string(APPEND objects "\n  ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(objects)
    message(FATAL_ERROR "${MODULE} defines objects of the program, which belong to the executable:${objects}")
  endif()
else()
  message(FATAL_ERROR "boundary.cmake: give EXE and IMPORTS, or MODULE")
endif()
