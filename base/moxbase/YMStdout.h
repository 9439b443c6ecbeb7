// The process's standard output, shared by every writer of its lines.
#pragma once

#include <cstddef>

namespace moxbase {

// Writes `text` to standard output whole and in order with the process's
// other texts: after what stdio holds, never split by or mixed with another
// thread's text. When fd 1 is a terminal each text is written at once. When
// it is a file or a pipe, texts are gathered and a writer thread writes them
// together, within about a millisecond of the first: one system call then
// carries many lines. What is gathered is written out before the process
// exits through exit() and before it forks. Code that writes to fd 1 by
// itself (stdio flushed at once, write(2)) keeps its order with these texts
// only from a CYMStdoutFlush on: the platform calls it before it hands
// control to foreign code (a service module, a native library function).
void CYMStdoutWrite(const char* text, size_t length);

// The same for standard error: its texts go through the same writer, in
// the order they were made with those of standard output, so that with
// both streams on one file (2>&1) no line overtakes an earlier one. They
// are gathered exactly when standard output's are.
void CYMStderrWrite(const char* text, size_t length);

// Writes everything gathered so far, then what stdio holds, before it
// returns. Call it before reading back what went to a file.
void CYMStdoutFlush();

// Points fd 1 at `fd` (dup2), after writing out what is gathered for the old
// target. Returns what dup2 returns.
int CYMStdoutRedirect(int fd);

}  // namespace moxbase
