// Progress output and date strings.
#pragma once

#include "moxbase/YMString.h"

// printf to standard output, as osal_write writes. Callers print the
// "[INFO] " or "[ERR] " prefix themselves.
extern "C" int osal_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A finished text to standard output, whole and after what stdio holds
// (moxbase::CYMStdoutWrite); returns `length`.
extern "C" int osal_write(const char* text, size_t length);

// IMF-fixdate of now, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
void OSAL_GetDateString(moxbase::CYMString& out);
// The same for a given epoch time.
moxbase::CYMString OSAL_FormatHttpDate(int64_t epochSeconds);
