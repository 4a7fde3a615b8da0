# Removes every file named in MANIFEST (one path per line, as `cmake --install`
# writes it; DESTDIR is applied as at install time). Folders stay: shared
# ones such as share/icons hold other programs' files too.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} does not exist (install first)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(destdir "$ENV{DESTDIR}")
foreach(path IN LISTS installed)
  set(target "${destdir}${path}")
  if(IS_SYMLINK "${target}" OR EXISTS "${target}")
    message(STATUS "Removing ${target}")
    file(REMOVE "${target}")
  else()
    message(STATUS "Already gone: ${target}")
  endif()
endforeach()
