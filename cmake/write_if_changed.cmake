# Writes text to path only when it differs from what is there, so that an
# unchanged generated file rebuilds and relinks nothing. Included by the
# build and by scripts run with cmake -P.
function(molvex_write_if_changed path text)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()
