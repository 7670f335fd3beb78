# Writes stowa's bash completion from the long-option table in its sources,
# so that a new option is offered as soon as it is in the table.
# Run as: cmake -DSOURCES=<file|file...> -DTEMPLATE=<.bash.in> -DOUTPUT=<file>
#         -P stowa-completion.cmake
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(table "")
foreach(source IN LISTS SOURCES)
  file(READ "${source}" text)
  string(FIND "${text}" "struct option long_options[] = {" start)
  if(start GREATER -1)
    string(SUBSTRING "${text}" ${start} -1 rest)
    string(FIND "${rest}" "\n};" end)
    string(SUBSTRING "${rest}" 0 ${end} table)
    break()
  endif()
endforeach()
if(table STREQUAL "")
  message(FATAL_ERROR "No long-option table (struct option long_options[]) in: ${SOURCES}")
endif()

# Entries look like {"name", required_argument, nullptr, CODE}.  Every
# accepted spelling is offered: some the table calls obsolete are still the
# long forms the help lists.
string(REGEX MATCHALL "{\"[a-z0-9-]+\", *[a-z]+_argument"
       entries "${table}")
set(options "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "{\"([a-z0-9-]+)\", *([a-z]+)_argument" "\\1;\\2" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 argument)
  if(argument STREQUAL "required")
    string(APPEND options " --${name}=")
  else()
    string(APPEND options " --${name}")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "The long-option table holds no entry this script can read")
endif()
string(STRIP "${options}" STOWA_LONG_OPTIONS)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
