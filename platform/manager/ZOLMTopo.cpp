/*
 * Keeps a next-hop table fed by a link-state topology. Init hands this object to the topology as
 * its sink; paths then arrive through OnPathAdd, are stored by way of AddPath and are read back by
 * FindPath. A stored pair is never overwritten, so OnTopoChange, Clear or ClearPath has to empty
 * the table before a new path for the same pair is accepted.
 */
#include "ZOLMTopo.h"

#include "ZOLMManager.h"

namespace zolm {

using utils::CZOLMLinkPath;
using utils::CZOLMSLinkState;
using utils::CZOLMTopology;

CZOLMTopo::CZOLMTopo(CZOLMManager* manager) : m_manager(manager), m_topology(new CZOLMTopology()) {}

CZOLMTopo::~CZOLMTopo() {
  if (m_topology) m_topology->Close();
}

int CZOLMTopo::Init() { return m_topology ? m_topology->Init(this) : CYM_ERROR_FAILURE; }

int CZOLMTopo::Clear() {
  m_paths.clear();
  if (m_topology) m_topology->Clear();
  return CYM_OK;
}

int CZOLMTopo::AddSink(IZOLMTopoSink* sink) {
  m_sink = sink;
  return CYM_OK;
}

int CZOLMTopo::AddPath(uint32_t from, uint32_t to, std::list<uint64_t>& path) {
  const ZOLMTopRouteKey key{from, to};
  return m_paths.emplace(key, CZOLMLinkPath(from, to, path)).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMTopo::ClearPath() {
  m_paths.clear();
  return CYM_OK;
}

int CZOLMTopo::FindPath(uint32_t from, uint32_t to, uint32_t& next) {
  const auto it = m_paths.find(ZOLMTopRouteKey{from, to});
  // A path of one device has no second device to name, so the length is checked before
  // GetNextDevice is asked.
  if (it == m_paths.end() || it->second.m_path.size() < 2) return CYM_ERROR_FAILURE;
  next = static_cast<uint32_t>(it->second.GetNextDevice());
  return CYM_OK;
}

int CZOLMTopo::OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) {
  const int rv = AddPath(static_cast<uint32_t>(from), static_cast<uint32_t>(to), path);
  if (rv != CYM_OK) return rv;
  return m_sink ? m_sink->OnPathAdd(from, to, path) : CYM_OK;
}

void CZOLMTopo::OnTopoChange() { m_paths.clear(); }

uint64_t CZOLMTopo::GetDeviceFromDevice(const CZOLMSLinkState& link) { return link.GetFromNode().GetNodeId(); }

uint64_t CZOLMTopo::GetDeviceToDevice(const CZOLMSLinkState& link) { return link.GetToNode().GetNodeId(); }

int CZOLMTopo::GetNodeAddressByDeviceId(uint64_t device, utils::ZOLMNodeAddress& address) {
  // The range check comes before the cast: 4294967296 would otherwise turn into node 0.
  if (device > UINT32_MAX || !m_manager) return CYM_ERROR_FAILURE;
  address.m_clusterid = m_manager->GetClusterId();
  address.m_datacenterid = m_manager->GetDataCenterId();
  address.m_nodeid = static_cast<uint32_t>(device);
  return CYM_OK;
}

}  // namespace zolm
