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
