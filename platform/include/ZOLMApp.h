// An application endpoint announced across the cluster, its table key and
// the table in which the process side keeps the applications it hears of.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "ZOLMAddress.h"
#include "ZOLMPdu.h"

namespace zolm {
namespace utils {

// Data center, cluster, node and jno; hashed as its 16 bytes.
struct ZOLMAppKey {
  uint32_t datacenterid = 0;
  uint32_t clusterid = 0;
  uint32_t nodeid = 0;
  uint16_t jno = 0;
  uint16_t reserved = 0;  // always 0

  bool operator==(const ZOLMAppKey& o) const {
    return datacenterid == o.datacenterid && clusterid == o.clusterid && nodeid == o.nodeid && jno == o.jno;
  }
  bool operator!=(const ZOLMAppKey& o) const { return !(*this == o); }
};
static_assert(sizeof(ZOLMAppKey) == 16, "the application key is hashed as 16 bytes");

struct ZOLMAppKeyHash {
  size_t operator()(const ZOLMAppKey& key) const;
};

class CZOLMApp : public CZOLMAddress {
 public:
  CZOLMApp() = default;
  explicit CZOLMApp(const CZOLMAddress& addr) : CZOLMAddress(addr) {}
  // Copies take the endpoint address only: the data channels are learnt on
  // their own, so a copy starts with both empty and an assignment keeps the
  // target's.
  CZOLMApp(const CZOLMApp& other) : CZOLMAddress(other) {}
  CZOLMApp& operator=(const CZOLMApp& other) {
    CZOLMAddress::operator=(other);
    return *this;
  }

  // Endpoint addresses only.
  bool operator==(const CZOLMApp& other) const { return CZOLMAddress::operator==(other); }
  bool operator!=(const CZOLMApp& other) const { return !(*this == other); }

  void GetKey(ZOLMAppKey& key) const;
  // The address's Update, then each data channel replaced where it differs (an
  // empty one included). CYM_OK when anything changed, else CYM_ERROR_FAILURE.
  int Update(const CZOLMApp& other);

  const CYMInetAddr& GetDataChannel() const { return m_datachannel; }
  const CYMInetAddr& GetPublicDataChannel() const { return m_publicdatachannel; }
  void SetDataChannel(const CYMInetAddr& a) { m_datachannel = a; }
  void SetPublicDataChannel(const CYMInetAddr& a) { m_publicdatachannel = a; }

  // The address record at 8 and the data channels at 148 and 168; the
  // header, the count and the location belong to the caller.
  void FromPdu(const ZOLMAppPDU* pdu);
  void ToPdu(ZOLMAppPDU* pdu) const;

  CYMInetAddr m_datachannel;
  CYMInetAddr m_publicdatachannel;
};

// Applications by key. Not locked: one thread owns a table.
class CZOLMAppsManager {
 public:
  CZOLMAppsManager() = default;
  ~CZOLMAppsManager() { Clear(); }
  CZOLMAppsManager(const CZOLMAppsManager&) = delete;
  CZOLMAppsManager& operator=(const CZOLMAppsManager&) = delete;

  // CYM_ERROR_FAILURE when the key is present; the stored copy starts without
  // data channels.
  int AddApp(const CZOLMApp& app);
  // CYM_ERROR_FAILURE when absent; the stored data channels stay.
  int UpdateApp(const CZOLMApp& app);
  // CYM_OK when removed, CYM_ERROR_FAILURE when absent.
  int RemoveApp(const CZOLMApp& app);
  // Removes every application of the node; 0.
  int RemoveApp(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId);
  int RemoveApps(const CZOLMNodeAddress& node);
  // The first application with that jno, whatever its node; CYM_ERROR_FAILURE
  // when none.
  int GetAppsByJno(uint16_t jno, CZOLMApp& out) const;
  void GetAppsList(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId, std::list<CZOLMApp>& out) const;
  void GetAllAppsList(std::list<CZOLMApp>& out) const;
  // CYM_ERROR_FAILURE when absent, else the stored application's data channel
  // is set.
  int SetAppDataChannel(const ZOLMAppKey& key, const CYMInetAddr& addr);
  void DumpApps(const std::function<void(const CZOLMApp&)>& callback) const;
  void Clear() { m_apps.clear(); }
  size_t GetSize() const { return m_apps.size(); }

 private:
  std::unordered_map<ZOLMAppKey, CZOLMApp, ZOLMAppKeyHash> m_apps;
};

}  // namespace utils
}  // namespace zolm
