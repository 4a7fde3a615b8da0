# Run by `cmake --install` before anything is installed: notes which of
# FOLDERS (the install's destination folders, relative to the prefix or
# absolute), and which folders above them, do not exist yet, so that the
# uninstall target removes the folders this install makes once they are
# empty, and never one that was there before. Each install place (DESTDIR and
# prefix) has its own record in RECORDS, named by InstallPlace.cmake: an
# install into an empty staging folder makes /etc and /usr there, not on the
# system. Folders an earlier install into the same place noted and that are
# still there stay noted. DESTDIR is applied as for the files, and not
# written into the folders noted.
set(destdir "$ENV{DESTDIR}")
include("${CMAKE_CURRENT_LIST_DIR}/InstallPlace.cmake")
install_place_record(record "${RECORDS}" "${destdir}" "${CMAKE_INSTALL_PREFIX}")
set(made)
if(EXISTS "${record}")
  file(STRINGS "${record}" earlier)
  foreach(folder IN LISTS earlier)
    if(IS_ABSOLUTE "${folder}" AND IS_DIRECTORY "${destdir}${folder}")
      list(APPEND made "${folder}")
    endif()
  endforeach()
endif()
foreach(folder IN LISTS FOLDERS)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  cmake_path(NORMAL_PATH folder)
  string(REGEX REPLACE "(.)/+$" "\\1" folder "${folder}")
  while(NOT IS_DIRECTORY "${destdir}${folder}")
    list(APPEND made "${folder}")
    cmake_path(GET folder PARENT_PATH parent)
    if(parent STREQUAL folder)
      break()
    endif()
    set(folder "${parent}")
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(JOIN made "\n" text)
file(WRITE "${record}" "# Folders made by installs into DESTDIR '${destdir}', prefix '${CMAKE_INSTALL_PREFIX}'\n${text}")
