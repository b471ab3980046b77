# SPDX-License-Identifier: MIT
# Installation on Windows, and the zip that CPack makes of it:
# fileeq-<version>-win64.zip with fileeq.exe, README.md and LICENSE.
install(TARGETS fileeq RUNTIME DESTINATION .)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME fileeq)
set(CPACK_PACKAGE_VENDOR "The fileeq authors")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
