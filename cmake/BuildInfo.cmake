# Writes OUTPUT = "build-version = release-YYYY-wWW.git.<8 hex>\n": the ISO year
# and week of the build and the source revision (00000000 without git).
# Honours SOURCE_DATE_EPOCH through string(TIMESTAMP).

string(TIMESTAMP _year "%G" UTC)
string(TIMESTAMP _week "%V" UTC)
if(_year STREQUAL "%G")
  # %G is not known to every CMake; the ISO year differs from the calendar year
  # only in the first and last days of a year.
  string(TIMESTAMP _year "%Y" UTC)
  string(TIMESTAMP _month "%m" UTC)
  if(_month STREQUAL "01" AND _week GREATER 50)
    math(EXPR _year "${_year} - 1")
  elseif(_month STREQUAL "12" AND _week STREQUAL "01")
    math(EXPR _year "${_year} + 1")
  endif()
endif()

set(_revision "00000000")
find_program(_git git)
if(_git)
  execute_process(COMMAND ${_git} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE _head RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_head}" 0 8 _revision)
  endif()
endif()

set(_text "build-version = release-${_year}-w${_week}.git.${_revision}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${_text}")
