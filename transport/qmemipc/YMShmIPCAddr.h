// Endpoint address of the shared-memory IPC library: a job number and a
// service number.
#pragma once

#include "moxbase/moxbase.h"

namespace qmemipc {

class CYMShmIPCAddr : public CYMAddr {
 public:
  CYMShmIPCAddr() = default;
  CYMShmIPCAddr(WORD jno, WORD serviceno) : m_wJno(jno), m_wServiceNo(serviceno) {}
  ~CYMShmIPCAddr() override = default;

  // "%d_%d": job number, service number.
  CYMString ToString() const override;

  WORD GetJno() const { return m_wJno; }
  WORD GetServiceNo() const { return m_wServiceNo; }
  void SetJno(WORD jno) { m_wJno = jno; }
  void SetServiceNo(WORD serviceno) { m_wServiceNo = serviceno; }
  // (0, 0) counts as no address.
  bool IsEmpty() const { return m_wJno == 0 && m_wServiceNo == 0; }

  // The local socket path the address listens on: the system directory
  // followed by "shmipc/ipc/<jno>_<serviceno>". Without `systemDir`, the
  // process manager's directory.
  CYMIPCAddr ConvertToIPCAddr() const;
  CYMIPCAddr ConvertToIPCAddr(const CYMString& systemDir) const;
  // Reads the address back from a local socket path below the system
  // directory's "shmipc/ipc/"; a path that is not below it leaves the
  // address as it was.
  void FromIPCAddr(const CYMIPCAddr& path);
  void FromIPCAddr(const CYMIPCAddr& path, const CYMString& systemDir);

  bool operator==(const CYMShmIPCAddr& o) const { return m_wJno == o.m_wJno && m_wServiceNo == o.m_wServiceNo; }
  bool operator!=(const CYMShmIPCAddr& o) const { return !(*this == o); }

 private:
  WORD m_wJno = 0;
  WORD m_wServiceNo = 0;
};

}  // namespace qmemipc
