# Runs first in every installation.  Notes which of the directories the
# installation puts files into do not exist yet, with their missing parents,
# so that uninstalling can remove them again once they are empty.  Expects
# shelvix_install_dirs (relative to the prefix, or absolute) and
# shelvix_directory_list (the file to write) from the install script.
set(destdir "$ENV{DESTDIR}")
set(noted)
# An earlier installation into the same DESTDIR keeps what it noted: the
# directories exist by now, but it created them.
if(EXISTS "${shelvix_directory_list}")
  file(STRINGS "${shelvix_directory_list}" earlier)
  list(POP_FRONT earlier first)
  if(first STREQUAL "DESTDIR=${destdir}")
    set(noted ${earlier})
  endif()
endif()
foreach(dir IN LISTS shelvix_install_dirs)
  if(IS_ABSOLUTE "${dir}")
    set(path "${destdir}${dir}")
  else()
    set(path "${destdir}${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  get_filename_component(path "${path}" ABSOLUTE)
  while(NOT IS_DIRECTORY "${path}" AND NOT path STREQUAL "/")
    list(APPEND noted "${path}")
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES noted)
file(WRITE "${shelvix_directory_list}" "DESTDIR=${destdir}\n")
foreach(path IN LISTS noted)
  file(APPEND "${shelvix_directory_list}" "${path}\n")
endforeach()
