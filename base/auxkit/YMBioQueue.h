// The custom BIO through which OpenSSL reads and writes a carrier's cipher
// text, and the receive side of a memory BIO fed from a chain of message
// blocks: the cipher text a carrier has queued for OpenSSL to read.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <mutex>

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

// The BIO of a TLS carrier whose data is its transport `T`: one method table
// a carrier, made on first use and kept for the life of the process. Write
// is the write callback (by default BioWriteVia<T>); puts goes through it.
template <class T, int (*Write)(BIO*, const char*, int) = &BioWriteVia<T>>
struct CYMTransportBioT {
  enum : int { kBioType = 1057, kCtrlAttach = 106 };

  // The method table, named `name` when it is made; null when OpenSSL has
  // no memory for it.
  static BIO_METHOD* Method(const char* name) {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    std::call_once(once, [name] {
      BIO_METHOD* m = BIO_meth_new(kBioType, name);
      if (!m) return;
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, &BioReadVia<T>);
      BIO_meth_set_puts(m, Puts);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      BIO_meth_set_destroy(m, Destroy);
      method = m;  // kept for the life of the process
    });
    return method;
  }
  // A BIO of that table attached to `transport` (not owned); null when
  // none could be made.
  static BIO* CreateOne(T* transport, const char* name) {
    BIO_METHOD* method = Method(name);
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio) BIO_ctrl(bio, kCtrlAttach, 0, transport);
    return bio;
  }

 private:
  static int Create(BIO* bio) {
    BIO_set_shutdown(bio, 0);
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    BIO_clear_flags(bio, ~0);
    return 1;
  }
  static int Destroy(BIO* bio) {
    if (!bio) return 0;
    if (BIO_get_shutdown(bio)) {
      BIO_set_init(bio, 0);
      BIO_set_data(bio, nullptr);
      BIO_clear_flags(bio, ~0);
    }
    return 1;
  }
  static int Puts(BIO* bio, const char* text) {
    if (!text || !*text) return -1;
    return Write(bio, text, static_cast<int>(strlen(text)));
  }
  static long Ctrl(BIO* bio, int code, long number, void* pointer) {
    switch (code) {
      case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
      case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, static_cast<int>(number));
        return 0;
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      case kCtrlAttach:
        BIO_set_shutdown(bio, static_cast<int>(number));
        BIO_set_init(bio, 1);
        BIO_set_data(bio, pointer);
        return 0;
      default:
        return 0;
    }
  }
};

}  // namespace auxkit
