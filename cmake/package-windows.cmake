# SPDX-License-Identifier: MIT
# Installation on Windows, and the release artifact made from it by
# cmake/dist.cmake: fileeq-<version>-win64.zip, with fileeq.exe, README.md,
# LICENSE, CHANGELOG.md and the notes README.md links to (doc/) under one
# folder, and its SHA256SUMS.
install(TARGETS fileeq RUNTIME DESTINATION .)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION .)
install(FILES doc/performance.md doc/platforms.md doc/releasing.md DESTINATION doc)

# No link time in the PE header; the strip in cmake/dist.cmake writes the
# release's epoch there instead.
target_link_options(fileeq PRIVATE -Wl,--no-insert-timestamp)

set(CPACK_FILEEQ_WINDOWS ON)
set(CPACK_FILEEQ_STRIP ${CMAKE_STRIP})
set(CPACK_SYSTEM_NAME win64)
include(cmake/artifacts.cmake)
