# SPDX-License-Identifier: MIT
# Lists the tests that skipped, each with its reason, from the JUnit report
# of a test run (JUNIT). With ALLOWED (a regular expression), a skip whose
# reason it does not match is an error: where CI installs a tool or runs as
# root, a test that skips for want of it must fail the run.
#
#   cmake -DJUNIT=build/test/junit.xml [-DALLOWED=REGEX] -P tests/skips.cmake
if(NOT EXISTS "${JUNIT}")
  return()
endif()
file(READ "${JUNIT}" report)
string(ASCII 26 semicolon) # kept out of the way of CMake's list separator
string(REPLACE ";" "${semicolon}" report "${report}")
# Each skipped case: its name, then gtest's "FILE:LINE: Skipped" line and
# the reason after it.
set(listed "")
set(refused "")
string(REGEX MATCHALL "<testcase name=\"[^\"]*\"[^>]*status=\"notrun\">[^<]*<skipped[^>]*>[^<]*<system-out>[^<]*"
       cases "${report}")
foreach(case IN LISTS cases)
  string(REGEX REPLACE "^<testcase name=\"([^\"]*)\".*" "\\1" name "${case}")
  string(REGEX REPLACE ".*: Skipped\n([^\n]*).*" "\\1" reason "${case}")
  if(reason STREQUAL case)
    set(reason "(no reason given)")
  endif()
  string(REPLACE "${semicolon}" ";" name "${name}")
  string(REGEX REPLACE "  # GetParam\\(\\).*" "" name "${name}")
  string(REPLACE "${semicolon}" ";" reason "${reason}")
  string(REPLACE "&quot;" "\"" reason "${reason}")
  string(REPLACE "&apos;" "'" reason "${reason}")
  string(REPLACE "&lt;" "<" reason "${reason}")
  string(REPLACE "&gt;" ">" reason "${reason}")
  string(REPLACE "&amp;" "&" reason "${reason}")
  string(APPEND listed "  ${name}: ${reason}\n")
  if(DEFINED ALLOWED AND NOT reason MATCHES "${ALLOWED}")
    string(APPEND refused "  ${name}: ${reason}\n")
  endif()
endforeach()
if(listed)
  # On standard output: ctest shows only that of a post-test command.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "Skipped, and why:\n${listed}")
endif()
if(refused)
  message(FATAL_ERROR "Skipped where they must run:\n${refused}")
endif()
