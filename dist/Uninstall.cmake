# Removes every file named in MANIFEST (one path per line, as `cmake --install`
# writes it; DESTDIR is applied as at install time), then each folder that the
# installs into this place (DESTDIR and PREFIX) made, as their record in
# RECORDS notes them (RecordFolders.cmake), that is empty, the deepest first.
# Other folders stay: one that was there before an install into this place
# (whatever an install elsewhere made), shared ones such as share/icons that
# hold other programs' files too, and a folder the install made that holds
# whatever else was put in it.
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

include("${CMAKE_CURRENT_LIST_DIR}/InstallPlace.cmake")
install_place_record(record "${RECORDS}" "${destdir}" "${PREFIX}")
if(RECORDS AND EXISTS "${record}")
  file(STRINGS "${record}" made)
  # A folder sorts after the folders above it: the reverse order takes the
  # deepest first.
  list(SORT made)
  list(REVERSE made)
  set(kept)
  foreach(folder IN LISTS made)
    set(target "${destdir}${folder}")
    if(NOT IS_ABSOLUTE "${folder}" OR IS_SYMLINK "${target}" OR NOT IS_DIRECTORY "${target}")
      continue()
    endif()
    # rmdir removes a folder only when it is empty.
    execute_process(COMMAND rmdir -- "${target}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      message(STATUS "Removing ${target}")
    else()
      message(STATUS "Not empty, kept: ${target}")
      list(APPEND kept "${folder}")
    endif()
  endforeach()
  list(JOIN kept "\n" text)
  file(WRITE "${record}" "# Folders made by installs into DESTDIR '${destdir}', prefix '${PREFIX}'\n${text}")
endif()
