# Our names as the compiler mangles them, the one pattern imports.cmake and
# boundary.cmake both match a symbol against: members of the namespace
# molvex (_ZN…6molvex…), their type data (_ZTI, _ZTV, _ZTS, _ZTT, _ZTC),
# guard variables (_ZGV), and statics local to our functions, at any depth
# of lambdas (_ZZN…6molvex…, _ZZZN…), with their guards (_ZGVZN…). The
# first group is the whole name, up to a version suffix or the next field
# of an nm listing.
set(MOLVEX_OUR_NAME "^(_Z(T[IVSTC]|GV)?Z*N[KVRO]*6molvex[^ @]*)")
