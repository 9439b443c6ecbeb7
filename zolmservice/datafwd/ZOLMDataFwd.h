// The data plane of one per-node service: the forwarding table with its
// forwarders, the data-forwarding channels and the P2P service. The table
// is built; the forwarders, channels and P2P sessions are not yet.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class IZOLMDataServer;
struct ZOLMPacketPDU;

// A forwarder: decides where a data packet of the UDP data plane goes.
class IZOLMDataFwd {
 public:
  virtual ~IZOLMDataFwd() = default;
  // Higher wins the selection.
  virtual int32_t GetPriority() = 0;
  // The key in the forwarding table.
  virtual CYMString GetFwdName() = 0;
  virtual CYMString GetFwdDesc() = 0;
  // CYM_OK or CYM_ERROR_FAILURE.
  virtual int DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) = 0;
};

// Forwarders by name (not owned) and the current one.
class CZOLMDataFwdTable {
 public:
  explicit CZOLMDataFwdTable(CZOLMService* service);
  virtual ~CZOLMDataFwdTable() = default;
  CZOLMDataFwdTable(const CZOLMDataFwdTable&) = delete;
  CZOLMDataFwdTable& operator=(const CZOLMDataFwdTable&) = delete;

  // Registers the node's own forwarders: CYM_ERROR_FAILURE, they are not built yet.
  int Init();
  // Adds or replaces the entry under the forwarder's name and re-selects
  // the current forwarder. CYM_OK; CYM_ERROR_INVALID_ARG for a null forwarder.
  int RegisterFwdOp(IZOLMDataFwd* op);
  // Removes the entry under the forwarder's name, if any; when it was the
  // current forwarder another one is selected. CYM_OK; CYM_ERROR_INVALID_ARG for null.
  int UnRegisterFwdOp(IZOLMDataFwd* op);
  // Makes the named forwarder current; an unknown name changes nothing.
  void SelectFwd(const CYMString& name);
  IZOLMDataFwd* GetFwdOp(const CYMString& name) const;
  void GetFwdList(std::list<IZOLMDataFwd*>& out) const;
  // Runs the selection and returns the current forwarder (null when none).
  IZOLMDataFwd* GetNextFwd();

 private:
  // Keeps the current forwarder unless an entry has a strictly higher
  // priority; without a current one the first entry is taken.
  void Select();

  CZOLMService* m_service;
  IZOLMDataFwd* m_current = nullptr;
  std::unordered_map<CYMString, IZOLMDataFwd*, CYMStringHash> m_fwds;
};

class CZOLMDataFwdChannelManager {
 public:
  explicit CZOLMDataFwdChannelManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMDataFwdChannelManager() = default;
  int Init() { return CYM_OK; }
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

class CZOLMP2PService {
 public:
  explicit CZOLMP2PService(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMP2PService() = default;
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

}  // namespace zolmservice
}  // namespace zolm
