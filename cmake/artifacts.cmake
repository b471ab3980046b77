# SPDX-License-Identifier: MIT
# What both systems' packaging shares: CPack's External generator installs
# into a staging tree, and cmake/dist.cmake makes the release artifacts from
# it in the package directory. Their entries carry the release date as their
# time unless SOURCE_DATE_EPOCH says otherwise.
execute_process(COMMAND date -u -d "${FILEEQ_DATE} 00:00" +%s
  OUTPUT_VARIABLE CPACK_FILEEQ_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/dist.cmake)
set(CPACK_FILEEQ_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_FILEEQ_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGE_NAME fileeq)
set(CPACK_PACKAGE_VENDOR "The fileeq authors")
include(CPack)
