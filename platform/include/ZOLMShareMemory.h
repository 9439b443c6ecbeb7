// A shared-memory segment that the processes of one machine find by name,
// with a lock around access. The segment is identified by the key path
// <system>/zolm/shm/zolmshmm/zolm_shm_<name> below the installation root;
// two objects with the same name, in one process or in two, share it.
#pragma once

#include <cstdint>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

// Used on one thread: the reference count checks the calling thread. The
// shared bytes are ordered only by the segment's cross-process lock.
class CZOLMShareMemory : public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  // Stores the name and the size; creates nothing yet.
  CZOLMShareMemory(const CYMString& name, uint32_t size);

  // Builds the folders and the key path and creates or attaches the segment:
  // CYM_OK; all bits set when the installation root is not set;
  // CYM_ERROR_INVALID_ARG when the name is not a plain file name (empty, or
  // with "/", ".." or a zero byte); otherwise the segment creation's result.
  uint32_t createshm();

  // The user area with the cross-process lock held (null on failure), and the
  // lock given back (CYM_OK, or CYM_ERROR_FAILURE when this thread does not
  // hold it).
  void* MemLock() { return m_shm.MemLock(); }
  int MemUnlock() { return m_shm.MemUnlock(); }

  const CYMString& GetName() const { return m_name; }
  const CYMString& GetKeyPath() const { return m_keyPath; }
  uint32_t GetSize() const { return m_size; }
  // The user area without the lock (null before createshm succeeded).
  void* GetPtr() const { return m_shm.GetPtr(); }

 protected:
  // Detaches from the segment (which stays for the other users) and
  // removes the key path's folder when this object created it.
  ~CZOLMShareMemory() override;

 private:
  CYMString m_name;
  CYMString m_keyPath;
  uint32_t m_size;
  CYMShmBase m_shm;
  bool m_createdKeyPath = false;
};

}  // namespace utils
}  // namespace zolm
