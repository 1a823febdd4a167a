include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")

# Every folder below src/ and tests/ with a CMakeLists.txt is picked up, so a
# new package only adds its own folder.
function(molvex_add_children dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${PROJECT_SOURCE_DIR}/${dir}")
  endif()
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# molvex_package(name [DEPS targets...] [PRIVATE_DEPS targets...])
# A static library molvex_<name> from every .cpp/.c in the calling folder
# (recursively, leaving out sub-folders that are packages of their own), with
# src/ on the include path. Its headers are included as "<folder>/<file>.h",
# <folder> being the calling folder below src/ ("storage", "pelorin/wire"),
# and its private headers sit in <folder>/detail/. The include rule holds for
# it (see molvex_include_rule).
function(molvex_package name)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE all_srcs ${MOLVEX_CONFIGURE_DEPENDS}
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  _molvex_own_files(srcs "${CMAKE_CURRENT_SOURCE_DIR}" ${all_srcs})
  add_library(molvex_${name} STATIC ${srcs})
  target_include_directories(molvex_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(molvex_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  add_library(molvex::${name} ALIAS molvex_${name})
  file(RELATIVE_PATH prefix "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  molvex_include_rule(${name} PREFIXES "${prefix}/" DEPS ${P_DEPS} PRIVATE_DEPS ${P_PRIVATE_DEPS})
endfunction()

# The files among the given ones that belong to the package in dir: none
# below a sub-folder of dir that has a CMakeLists.txt of its own.
function(_molvex_own_files out dir)
  set(own "")
  foreach(file IN LISTS ARGN)
    get_filename_component(parent "${file}" DIRECTORY)
    set(mine TRUE)
    while(NOT parent STREQUAL dir)
      cmake_path(IS_PREFIX dir "${parent}" NORMALIZE below)
      if(NOT below OR EXISTS "${parent}/CMakeLists.txt")
        set(mine FALSE)
        break()
      endif()
      get_filename_component(parent "${parent}" DIRECTORY)
    endwhile()
    if(mine)
      list(APPEND own "${file}")
    endif()
  endforeach()
  set(${out} "${own}" PARENT_SCOPE)
endfunction()

# The include rule: every #include of a package's own files names the
# package itself, a package it links (DEPS, PRIVATE_DEPS and, through them,
# their DEPS), or a header of no package of ours; never a header below
# another package's detail/. A violation fails the build of the package with
# file:line. molvex_package applies it; a library made by hand declares it:
#   molvex_include_rule(name PREFIXES "platform/shell/" [DEPS...] [PRIVATE_DEPS...] [NOCHECK])
# A prefix ending in / claims every header below it, any other one claims
# that one header; NOCHECK declares the prefixes without checking the folder.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(MOLVEX_INCLUDE_MANIFEST "${PROJECT_BINARY_DIR}/molvex_include_rule.json")
set_property(GLOBAL PROPERTY MOLVEX_INCLUDE_PACKAGES "")
function(molvex_include_rule name)
  cmake_parse_arguments(P "NOCHECK" "" "PREFIXES;DEPS;PRIVATE_DEPS" ${ARGN})
  foreach(kind DEPS PRIVATE_DEPS)
    set(names "")
    foreach(dep IN LISTS P_${kind})
      if(dep MATCHES "^molvex(::|_)(.+)$")
        list(APPEND names "\"${CMAKE_MATCH_2}\"")
      endif()
    endforeach()
    list(JOIN names ", " ${kind}_json)
  endforeach()
  set(prefixes "")
  foreach(prefix IN LISTS P_PREFIXES)
    list(APPEND prefixes "\"${prefix}\"")
  endforeach()
  list(JOIN prefixes ", " prefixes_json)
  # As a JSON string: the folder's path may hold a double quote.
  string(REPLACE "\\" "\\\\" dir_json "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "\"" "\\\"" dir_json "${dir_json}")
  set_property(GLOBAL APPEND_STRING PROPERTY MOLVEX_INCLUDE_PACKAGES
    "  {\"name\": \"${name}\", \"dir\": \"${dir_json}\", \"prefixes\": [${prefixes_json}], \"deps\": [${DEPS_json}], \"private_deps\": [${PRIVATE_DEPS_json}]},\n")
  if(P_NOCHECK)
    return()
  endif()
  file(GLOB_RECURSE files ${MOLVEX_CONFIGURE_DEPENDS}
       "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.hpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/*.c" "${CMAKE_CURRENT_SOURCE_DIR}/*.cc"
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.inc")
  _molvex_own_files(files "${CMAKE_CURRENT_SOURCE_DIR}" ${files})
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/molvex_${name}_includes.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/check_includes.py"
            "${MOLVEX_INCLUDE_MANIFEST}" ${name} "${PROJECT_SOURCE_DIR}" "${stamp}"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/check_includes.py" "${MOLVEX_INCLUDE_MANIFEST}"
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(molvex_${name}_includes DEPENDS "${stamp}")
  add_dependencies(molvex_${name} molvex_${name}_includes)
endfunction()

# Written once every package has declared itself, and only when it changed,
# so a new configure re-checks nothing by itself.
function(_molvex_write_include_manifest)
  get_property(entries GLOBAL PROPERTY MOLVEX_INCLUDE_PACKAGES)
  string(REGEX REPLACE ",\n$" "\n" entries "${entries}")
  molvex_write_if_changed("${MOLVEX_INCLUDE_MANIFEST}" "[\n${entries}]\n")
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _molvex_write_include_manifest)

# molvex_test(name [DEPS targets...])
# One GoogleTest executable <name>_tests from every *_test.cpp in the calling
# folder (not its sub-folders, which are packages of their own), each test registered with ctest.
function(molvex_test name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs ${MOLVEX_CONFIGURE_DEPENDS} "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    message(STATUS "${name}: no test sources yet")
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  molvex_test_code(${name}_tests)
  target_include_directories(${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name}_tests PRIVATE ${P_DEPS} molvex_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${name})
endfunction()

# molvex_test_paths(target PUBLIC|PRIVATE header NAME value [NAME value ...])
# Paths of this build tree (generator expressions allowed) for the tests:
# the header declares them and is the same in every clone, the values live
# in a generated source of the target. The compiler cache then serves a fresh
# clone every unit that includes the header, and only that one small source
# compiles again. Each value goes to a file of its own once its generator
# expressions are evaluated, and a build step writes it into the source as
# an escaped string (cmake/test_paths.cmake), so any folder name compiles;
# the executables named stay no dependency of the target.
include("${CMAKE_CURRENT_LIST_DIR}/test_paths.cmake")
set(MOLVEX_TEST_PATHS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test_paths.cmake")
function(molvex_test_paths target scope header)
  string(MAKE_C_IDENTIFIER "${header}" stem)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths")
  set(names "")
  set(value_files "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    list(APPEND names ${name})
    file(GENERATE OUTPUT "${dir}/values/${name}" CONTENT "${value}")
    list(APPEND value_files "${dir}/values/${name}")
  endwhile()
  molvex_test_paths_header(declared ${names})
  file(GENERATE OUTPUT "${dir}/${header}" CONTENT "${declared}")
  list(JOIN names "," names_arg)
  add_custom_command(
    OUTPUT "${dir}/${stem}.cpp"
    COMMAND "${CMAKE_COMMAND}" "-DHEADER=${header}" "-DVALUES=${dir}/values" "-DNAMES=${names_arg}"
            "-DOUT=${dir}/${stem}.cpp" -P "${MOLVEX_TEST_PATHS_SCRIPT}"
    DEPENDS ${value_files} "${MOLVEX_TEST_PATHS_SCRIPT}"
    VERBATIM)
  target_include_directories(${target} ${scope} "${dir}")
  target_sources(${target} PRIVATE "${dir}/${stem}.cpp")
endfunction()

# The tests' own code is set-up and checks: unoptimised it compiles in about
# half the time, while the code under test keeps the build's level.
function(molvex_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()
