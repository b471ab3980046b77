# SPDX-License-Identifier: MIT
# Installation, and the release artifacts made from it (cmake/dist.cmake).
include(GNUInstallDirs)

# LLVM's strip leaves a static glibc binary unstripped; GNU strip does not.
find_program(GNU_STRIP strip)
if(GNU_STRIP AND CMAKE_STRIP MATCHES "llvm-strip")
  set(CMAKE_STRIP ${GNU_STRIP})
endif()

set(FILEEQ_MAINTAINER "The fileeq project <fileeq@invalid>" CACHE STRING
    "Maintainer of the Debian package: name <address>")

# The man page, with the version and date filled in, compressed as Debian
# installs man pages.
configure_file(doc/fileeq.1.in ${PROJECT_BINARY_DIR}/fileeq.1 @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/fileeq.1.gz
  COMMAND sh -c "gzip -9n -c fileeq.1 > fileeq.1.gz"
  DEPENDS ${PROJECT_BINARY_DIR}/fileeq.1
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  VERBATIM)

# The copyright file in Debian's machine-readable format, built from LICENSE.
file(STRINGS LICENSE license_lines)
set(license_text "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND license_text " .\n")
  else()
    string(APPEND license_text " ${line}\n")
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fileeq

Files: *
Copyright: 2026 The fileeq authors
License: MIT
${license_text}")

# The changelog in Debian's format: this version's entry of CHANGELOG.md.
file(STRINGS CHANGELOG.md changelog_lines)
set(in_entry OFF)
set(FILEEQ_CHANGES "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^## ")
    if(line MATCHES "^## ${PROJECT_VERSION} ")
      set(in_entry ON)
    else()
      set(in_entry OFF)
    endif()
  elseif(in_entry AND line MATCHES "^- ")
    string(REGEX REPLACE "^- " "  * " line "${line}")
    string(APPEND FILEEQ_CHANGES "${line}\n")
  elseif(in_entry AND line MATCHES "^  ")
    string(APPEND FILEEQ_CHANGES "  ${line}\n")
  endif()
endforeach()
if(FILEEQ_CHANGES STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md has no entry for ${PROJECT_VERSION}")
endif()
execute_process(COMMAND date -u -R -d "${FILEEQ_DATE} 12:00"
  OUTPUT_VARIABLE FILEEQ_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND sh -c "gzip -9n -c changelog > changelog.gz"
  DEPENDS ${PROJECT_BINARY_DIR}/changelog
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  VERBATIM)
add_custom_target(fileeq_docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/fileeq.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)

install(TARGETS fileeq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/fileeq.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME fileeq)

# The release artifacts (cmake/artifacts.cmake): the .deb, the .rpm, the
# tarball and their SHA256SUMS, made from what follows.
execute_process(COMMAND date -u -d "${FILEEQ_DATE} 12:00" "+%a %b %d %Y"
  OUTPUT_VARIABLE CPACK_FILEEQ_RPM_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "  * " "- " CPACK_FILEEQ_RPM_CHANGES "${FILEEQ_CHANGES}")
string(REPLACE "\n    " "\n  " CPACK_FILEEQ_RPM_CHANGES "${CPACK_FILEEQ_RPM_CHANGES}")
string(STRIP "${CPACK_FILEEQ_RPM_CHANGES}" CPACK_FILEEQ_RPM_CHANGES)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The packages declare no dependencies: they hold the static binary only.
set(CPACK_FILEEQ_STATIC ${FILEEQ_STATIC})
set(CPACK_PACKAGE_CONTACT "${FILEEQ_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FILEEQ_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tell whether two files are identical")
set(CPACK_FILEEQ_DESCRIPTION
  "fileeq compares two files and tells by its exit status whether they are\n\
identical (0), of different size (4) or of different contents (6), or why it\n\
could not tell. It never writes to what it compares, decides files of\n\
different size without reading them, and is meant for scripts and build\n\
systems that compare many or large files.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
include(cmake/artifacts.cmake)
