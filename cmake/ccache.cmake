# The compiler cache. Its folder is the user's, outside the source tree, so a
# fresh clone on the same machine compiles only what it changed: paths below
# the source tree are hashed relative to it, and the build folder's own name
# is left out of the hash. A miss runs no preprocessor of its own: the
# compiler's dependency file says what was included. MOLVEX_CCACHE_DIR names
# another folder, MOLVEX_CCACHE_SIZE bounds it (10G by default); without
# ccache, or with -DMOLVEX_CCACHE=OFF, the compiler is called directly.
option(MOLVEX_CCACHE "Compile through ccache where it is installed" ON)
if(MOLVEX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(MOLVEX_CCACHE_PROGRAM ccache)
  if(MOLVEX_CCACHE_PROGRAM)
    if(NOT "$ENV{MOLVEX_CCACHE_DIR}" STREQUAL "")
      set(_molvex_ccache_dir "$ENV{MOLVEX_CCACHE_DIR}")
    elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(_molvex_ccache_dir "$ENV{XDG_CACHE_HOME}/molvex-ccache")
    else()
      set(_molvex_ccache_dir "$ENV{HOME}/.cache/molvex-ccache")
    endif()
    set(_molvex_ccache_size "$ENV{MOLVEX_CCACHE_SIZE}")
    if(_molvex_ccache_size STREQUAL "")
      set(_molvex_ccache_size 10G)
    endif()
    set(_molvex_launcher "${CMAKE_COMMAND}" -E env
        "CCACHE_DIR=${_molvex_ccache_dir}" "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
        CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1 "CCACHE_MAXSIZE=${_molvex_ccache_size}" "${MOLVEX_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${_molvex_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_molvex_launcher})
    message(STATUS "ccache: ${_molvex_ccache_dir} (at most ${_molvex_ccache_size})")
  endif()
endif()
