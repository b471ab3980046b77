# SPDX-License-Identifier: MIT
# Every relative link in the documents of a release archive (README.md and
# the notes it links to) leads to a file inside the archive, so that a user
# who unpacks it and follows a link finds what it names.
#   cmake -DARCHIVE=FILE -DWORK=DIR -P readme-links.cmake
# or, to make the archive first with CPack into DIR/out and take the one
# whose name ends in SUFFIX:
#   cmake -DCPACK=CPACK -DCONFIG=CPackConfig.cmake -DSUFFIX=.zip -DWORK=DIR -P readme-links.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked)
if(DEFINED CPACK)
  execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}/out COMMAND_ERROR_IS_FATAL ANY
                  OUTPUT_QUIET)
  file(GLOB ARCHIVE ${WORK}/out/*${SUFFIX})
  list(LENGTH ARCHIVE count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "CPack made ${count} archives ending in ${SUFFIX}")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ARCHIVE} WORKING_DIRECTORY ${WORK}/unpacked
                COMMAND_ERROR_IS_FATAL ANY)

file(GLOB readme ${WORK}/unpacked/*/README.md)
if(NOT readme)
  message(FATAL_ERROR "${ARCHIVE} holds no README.md in its folder")
endif()
file(GLOB_RECURSE documents ${WORK}/unpacked/*.md)
set(broken "")
set(links 0)
foreach(document IN LISTS documents)
  file(READ ${document} text)
  get_filename_component(here ${document} DIRECTORY)
  # Inline links, ](target), their targets without a #fragment, as a list
  # (a bracket in an element would join it to the next).
  string(REGEX MATCHALL "\\]\\([^)]*\\)" found "${text}")
  string(REGEX REPLACE "\\]\\(([^)#]*)[^)]*\\)" "\\1" targets "${found}")
  foreach(target IN LISTS targets)
    if(target STREQUAL "" OR target MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*:")
      continue() # an anchor in the same document, or a URL
    endif()
    math(EXPR links "${links} + 1")
    if(NOT EXISTS ${here}/${target})
      file(RELATIVE_PATH name ${WORK}/unpacked ${document})
      string(APPEND broken "  ${name}: ${target}\n")
    endif()
  endforeach()
endforeach()
if(links EQUAL 0)
  message(FATAL_ERROR "no relative link found in the archive's documents: the check saw nothing")
endif()
if(broken)
  message(FATAL_ERROR "links that lead nowhere in ${ARCHIVE}:\n${broken}")
endif()
message(STATUS "${links} relative links resolve")
