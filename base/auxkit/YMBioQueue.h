// The receive side of a memory BIO fed from a chain of message blocks: the
// cipher text a carrier has queued for OpenSSL to read.
#pragma once

#include <errno.h>
#include <stddef.h>

#include <openssl/bio.h>

#include "moxbase/moxbase.h"

namespace auxkit {

// Moves up to `length` queued bytes into `buffer` and drops the blocks read
// through. The count read (error 0), or -1 with error EAGAIN when nothing is
// queued.
int ReadQueuedCipherText(moxbase::CYMMessageBlock*& queue, char* buffer, size_t length, int& error);

// The read and write callbacks of a custom BIO whose data is a transport `T`
// with DoBioRecv / DoBioSend: the byte count, or -1 (retry flagged when the
// transport answered EAGAIN).
template <class T>
int BioReadVia(BIO* bio, char* buffer, int length) {
  if (!buffer || length <= 0) return -1;
  BIO_clear_retry_flags(bio);
  T* t = static_cast<T*>(BIO_get_data(bio));
  if (!t) return -1;
  int error = 0;
  const int n = t->DoBioRecv(buffer, static_cast<size_t>(length), error);
  if (n > 0) return n;
  if (error == EAGAIN) BIO_set_retry_read(bio);
  return -1;
}

template <class T>
int BioWriteVia(BIO* bio, const char* buffer, int length) {
  if (!buffer || length <= 0) return -1;
  BIO_clear_retry_flags(bio);
  T* t = static_cast<T*>(BIO_get_data(bio));
  if (!t) return -1;
  int error = 0;
  const int n = t->DoBioSend(buffer, static_cast<size_t>(length), error);
  if (n > 0) return n;
  if (error == EAGAIN) BIO_set_retry_write(bio);
  return -1;
}

}  // namespace auxkit
