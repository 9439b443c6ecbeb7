/*
 * Keeps a table of listen-node items, each stored under the key that the item's own GetKey
 * returns, with a hash functor for that key. Items are copied in when added and copied out when
 * found, so callers do not hold pointers into the table. An absent key is reported differently by
 * each operation: removal gives CYM_ERROR_FAILURE, the lookup CYM_ERROR_FOUND and the find
 * CYM_ERROR_NAME_NOT_FOUND.
 */
#include "ZOLMListenNode.h"
#include "moxbase/YMStdout.h"

#include <cstdio>
#include <cstring>

namespace zolm {
namespace utils {

size_t CZOLMListenNodeKeyHashFun::operator()(const CZOLMListenNodeKey& key) const {
  // The five fields are packed as 4 + 4 + 4 + 2 + 2 = 16 bytes. Copying them one by one keeps
  // struct padding out of the hash, so keys with equal fields hash alike.
  unsigned char bytes[16];
  memcpy(bytes, &key.m_datacenterid, 4);
  memcpy(bytes + 4, &key.m_clusterid, 4);
  memcpy(bytes + 8, &key.m_nodeid, 4);
  memcpy(bytes + 12, &key.m_jno, 2);
  memcpy(bytes + 14, &key.m_serverno, 2);
  return static_cast<size_t>(hash_bytes(bytes, sizeof(bytes), 0));
}

bool CZOLMListenNodeItem::operator==(const CZOLMListenNodeItem& o) const {
  return m_pno == o.m_pno && m_serviceno == o.m_serviceno && m_clusterid == o.m_clusterid &&
         m_datacenterid == o.m_datacenterid && m_nodeid == o.m_nodeid && m_listenPrivateIP == o.m_listenPrivateIP &&
         m_listenPublicIP == o.m_listenPublicIP;
}

bool CZOLMListenNodeItem::IsPublicChannel() const {
  const CYMString pub = m_listenPublicIP.GetIpDisplayName();
  // An unset public address does not count as a public channel, even when the private address
  // differs from it.
  if (pub == "0.0.0.0") return false;
  return m_listenPrivateIP.GetIpDisplayName() != pub;
}

int CZOLMListenNodeManager::AddListenNotify(CZOLMListenNodeItem& item) {
  // An item whose key is already present replaces the stored one, and the result is still CYM_OK.
  m_map[item.GetKey()] = item;
  return CYM_OK;
}

int CZOLMListenNodeManager::RemoveListenNotify(CZOLMListenNodeKey& key) {
  return m_map.erase(key) ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMListenNodeManager::LookupListenNotify(CZOLMListenNodeKey& key) {
  return m_map.count(key) ? CYM_OK : CYM_ERROR_FOUND;  // how this table says "absent", despite the name
}

int CZOLMListenNodeManager::FindListenNotify(CZOLMListenNodeKey& key, CZOLMListenNodeItem& out) {
  auto it = m_map.find(key);
  if (it == m_map.end()) return CYM_ERROR_NAME_NOT_FOUND;
  out = it->second;
  return CYM_OK;
}

void CZOLMListenNodeManager::DumpStartListenItem(const std::function<void(const CZOLMListenNodeItem&)>& fn) const {
  if (!fn) return;
  for (const auto& entry : m_map) {
    // The callback sees a copy, not the stored item. It must still not remove the current entry,
    // because the loop's iterator would then be invalid.
    const CZOLMListenNodeItem copy = entry.second;
    fn(copy);
  }
}

void CZOLMListenNodeManager::PrintAllMap(ZOLMListenNodeMap map) {
  CYMString text("ZOLMListenNodeManager::PrintAllMap\n");
  for (const auto& entry : map) {
    const CZOLMListenNodeKey& k = entry.first;
    const CZOLMListenNodeItem& v = entry.second;
    text.AppendFormat("key clusterid = %u\n", k.m_clusterid);
    text.AppendFormat("key datecenterid = %u\n", k.m_datacenterid);
    text.AppendFormat("key serverno = %u\n", static_cast<unsigned>(k.m_serverno));
    text.AppendFormat("key jno = %u\n", static_cast<unsigned>(k.m_jno));
    text.AppendFormat("key nodeid = %u\n", k.m_nodeid);
    text.AppendFormat("value clusterid = %u\n", v.m_clusterid);
    text.AppendFormat("value datacenterid = %u\n", v.m_datacenterid);
    text.AppendFormat("value pno = %u\n", static_cast<unsigned>(v.m_pno));
    text.AppendFormat("value serviceno = %u\n", static_cast<unsigned>(v.m_serviceno));
    text.AppendFormat("value nodeid = %u\n", v.m_nodeid);
    text.AppendFormat("value listenprivateip = %s\n", v.m_listenPrivateIP.GetIpDisplayName().c_str());
    text.AppendFormat("value listenpublicip = %s\n", v.m_listenPublicIP.GetIpDisplayName().c_str());
  }
  moxbase::CYMStdoutWrite(text.data(), text.size());
}

}  // namespace utils
}  // namespace zolm
