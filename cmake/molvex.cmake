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
# (recursively), with src/ on the include path.
function(molvex_package name)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  add_library(molvex_${name} STATIC ${srcs})
  target_include_directories(molvex_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(molvex_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  add_library(molvex::${name} ALIAS molvex_${name})
endfunction()

# molvex_test(name [DEPS targets...])
# One GoogleTest executable <name>_tests from every *_test.cpp in the calling
# folder (not its sub-folders, which are packages of their own), each test registered with ctest.
function(molvex_test name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    message(STATUS "${name}: no test sources yet")
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name}_tests PRIVATE ${P_DEPS} molvex_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    MOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MOLVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${name})
endfunction()
