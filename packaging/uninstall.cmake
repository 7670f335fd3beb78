# Removes what the last installation from a build tree put in place: every
# file of its install_manifest.txt, then the directories that installation
# created, where they are empty.  Nothing else is touched.  DESTDIR must be
# the one the installation used, since the manifest names files without it.
# Run as: cmake -DBUILD_TREE=<build tree> -P uninstall.cmake
set(manifest "${BUILD_TREE}/install_manifest.txt")
set(directory_list "${BUILD_TREE}/install_directories.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${manifest} does not exist")
endif()

# The lines of a file as a list.  A bracket in an element would stop CMake
# from splitting the list there (the "[" link is such a name), so brackets
# travel as placeholders until each element is used.
function(read_lines file out)
  file(READ "${file}" text)
  string(REPLACE "[" "<left-bracket>" text "${text}")
  string(REPLACE "]" "<right-bracket>" text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(restore_brackets text out)
  string(REPLACE "<left-bracket>" "[" text "${text}")
  string(REPLACE "<right-bracket>" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(destdir "$ENV{DESTDIR}")
set(directories)
if(EXISTS "${directory_list}")
  read_lines("${directory_list}" directories)
  list(POP_FRONT directories first)
  restore_brackets("${first}" first)
  if(NOT first STREQUAL "DESTDIR=${destdir}")
    string(REPLACE "DESTDIR=" "" installed_with "${first}")
    message(FATAL_ERROR "The installation from ${BUILD_TREE} used DESTDIR="
                        "\"${installed_with}\"; uninstall with the same DESTDIR")
  endif()
endif()

read_lines("${manifest}" files)
foreach(file IN LISTS files)
  restore_brackets("${destdir}${file}" path)
  if(IS_SYMLINK "${path}" OR (EXISTS "${path}" AND NOT IS_DIRECTORY "${path}"))
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  elseif(EXISTS "${path}")
    message(STATUS "Not a file, left in place: ${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()

# The deepest directories first, so that a parent is empty when its turn
# comes.
list(SORT directories)
list(REVERSE directories)
foreach(dir IN LISTS directories)
  restore_brackets("${dir}" dir)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(GLOB entries LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    if(entries)
      message(STATUS "Not empty, left in place: ${dir}")
    else()
      message(STATUS "Removing: ${dir}")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
file(REMOVE "${manifest}" "${directory_list}")
