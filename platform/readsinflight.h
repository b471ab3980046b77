// SPDX-License-Identifier: MIT
// Reads in flight on Linux: systemReadAhead (readahead.h) asks a helper
// process to start the reads, so that nothing the comparison asked for
// ahead can delay its answer. The file layer tells it which files are open.
#ifndef FILEEQ_READSINFLIGHT_H
#define FILEEQ_READSINFLIGHT_H

// A file that DosOpen opened for comparing, and its DosClose. Only files
// open when the helper starts are asked about.
void readsInFlightOpened(int fd);
void readsInFlightClosed(int fd);

#endif
