// The receive side of a memory BIO fed from a chain of message blocks: the
// cipher text a carrier has queued for OpenSSL to read.
#pragma once

#include <stddef.h>

#include "moxbase/moxbase.h"

namespace auxkit {

// Moves up to `length` queued bytes into `buffer` and drops the blocks read
// through. The count read (error 0), or -1 with error EAGAIN when nothing is
// queued.
int ReadQueuedCipherText(moxbase::CYMMessageBlock*& queue, char* buffer, size_t length, int& error);

}  // namespace auxkit
