# lld links the large sanitizer and test executables several times faster
# than the default linker; it is used wherever the compiler accepts it, and
# -DMOLVEX_LLD=OFF keeps the default one.
option(MOLVEX_LLD "Link with lld where it is installed" ON)
if(MOLVEX_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" MOLVEX_HAVE_LLD)
  if(MOLVEX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# A sanitizer test executable linked position-independent applies about two
# million relocations at every start, and the test build starts one for each
# test. There its executables are linked at a fixed address instead; only
# the link line changes, and release builds stay position-independent.
if(MOLVEX_TESTS AND MOLVEX_SANITIZE AND NOT MOLVEX_FUZZ)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
