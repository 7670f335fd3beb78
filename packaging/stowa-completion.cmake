# Writes stowa's bash completion from the options its --help lists, so that
# the completion offers what the help documents, and nothing else.
# Run as: cmake -DPROGRAM=<built stowa> -DTEMPLATE=<.bash.in> -DOUTPUT=<file>
#         -P stowa-completion.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C LANGUAGE= STOWA_OPTIONS=
                        "${PROGRAM}" --help
                OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "`${PROGRAM} --help' failed (${status})")
endif()

# The left column of an option line is what comes before the first run of
# two blanks: "  -f, --file=ARCHIVE   use archive ..." gives -f and --file=.
# A column may hold several spellings ("-z, --gzip, --ungzip").  A long
# option with a mandatory argument is offered with its '=', so that no
# blank follows it; one with an optional argument ("--backup[=CONTROL]")
# without.
string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(long "")
set(short "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ +-")
    continue()
  endif()
  string(STRIP "${line}" column)
  string(FIND "${column}" "  " end)
  if(end GREATER -1)
    string(SUBSTRING "${column}" 0 ${end} column)
  endif()
  string(REPLACE "," " " column "${column}")
  string(REPLACE " " ";" words "${column}")
  foreach(word IN LISTS words)
    if(word MATCHES "^(--[a-z0-9][a-z0-9-]*)(=?)")
      set(option "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      list(APPEND long "${option}")
    elseif(word MATCHES "^(-[A-Za-z0-9])$")
      list(APPEND short "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES long)
list(REMOVE_DUPLICATES short)
list(SORT long)
list(SORT short)
if(long STREQUAL "" OR short STREQUAL "")
  message(FATAL_ERROR "No options read from `${PROGRAM} --help'")
endif()
list(JOIN long " " STOWA_LONG_OPTIONS)
list(JOIN short " " STOWA_SHORT_OPTIONS)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
