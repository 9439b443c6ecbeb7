#include "zolmservice/datafwd/ZOLMRoute.h"

#include <new>
#include <tuple>
#include <vector>

#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// Path.

CYMString CZOLMTopoRoutePath::ToString() const {
  std::string text = "from:" + std::to_string(m_from) + "--------to:" + std::to_string(m_to) + "\t\npath:";
  for (uint64_t id : m_path.m_path) text += std::to_string(id) + ",";
  return CYMString(text.c_str());
}

// Route topology.

CZOLMRouteTopology::~CZOLMRouteTopology() { ClearPath(); }

CZOLMNodeDB* CZOLMRouteTopology::GetNodeDB() const { return m_service ? m_service->GetNodeDB() : nullptr; }

int CZOLMRouteTopology::AddPath(uint64_t from, uint64_t to, std::list<uint64_t>& path) {
  CYMMutexGuard guard(m_lock);
  auto placed = m_paths.emplace(std::piecewise_construct, std::forward_as_tuple(ZOLMTopoRouteKey{from, to}),
                                std::forward_as_tuple(from, to));
  if (!placed.second) return CYM_ERROR_FAILURE;
  placed.first->second.TakeLinkPath(path);
  return CYM_OK;
}

void CZOLMRouteTopology::ClearPath() {
  CYMMutexGuard guard(m_lock);
  m_paths.clear();
}

void CZOLMRouteTopology::GetAllPath(std::list<CZOLMTopoRoutePath*>& out) {
  CYMMutexGuard guard(m_lock);
  for (auto& entry : m_paths) out.push_back(&entry.second);
}

size_t CZOLMRouteTopology::GetPathCount() {
  CYMMutexGuard guard(m_lock);
  return m_paths.size();
}

int CZOLMRouteTopology::FindPathList(uint64_t from, uint64_t to, std::list<CZOLMNode>& out) {
  std::list<uint64_t> ids;
  {
    CYMMutexGuard guard(m_lock);
    auto it = m_paths.find(ZOLMTopoRouteKey{from, to});
    if (it == m_paths.end() || it->second.GetLinkPath().m_path.size() < 2) return CYM_ERROR_FAILURE;
    ids = it->second.GetLinkPath().m_path;
  }
  CZOLMNodeDB* db = GetNodeDB();
  for (uint64_t id : ids) {
    CZOLMNodeItem* item = db ? db->GetNodeByIndex(id) : nullptr;
    if (item) out.push_back(item->GetNode());
  }
  return CYM_OK;
}

int CZOLMRouteTopology::GetDeviceId(const CZOLMNodeAddress& address, uint64_t& id) {
  CZOLMNodeDB* db = GetNodeDB();
  CZOLMNodeItem* item = db ? db->GetNodeItem(address) : nullptr;
  if (!item) return CYM_ERROR_FAILURE;
  id = item->GetIndex();
  return CYM_OK;
}

int CZOLMRouteTopology::GetDeviceId(const CZOLMNode& node, uint64_t& id) {
  CZOLMNodeDB* db = GetNodeDB();
  CZOLMNodeItem* item = db ? db->GetNodeByKey(NodeLocationKey(node)) : nullptr;
  if (!item) return CYM_ERROR_FAILURE;
  id = item->GetIndex();
  return CYM_OK;
}

uint64_t CZOLMRouteTopology::GetDeviceId(const CZOLMNodeAddress& address) {
  uint64_t id = 0;
  return GetDeviceId(address, id) == CYM_OK ? id : 0;
}

uint64_t CZOLMRouteTopology::GetDeviceId(const CZOLMNode& node) {
  uint64_t id = 0;
  return GetDeviceId(node, id) == CYM_OK ? id : 0;
}

int CZOLMRouteTopology::FindPathListByNode(const CZOLMNodeAddress& a, const CZOLMNodeAddress& b,
                                           std::list<CZOLMNode>& out) {
  uint64_t from = 0, to = 0;
  if (GetDeviceId(a, from) != CYM_OK || GetDeviceId(b, to) != CYM_OK) return CYM_ERROR_FAILURE;
  return FindPathList(from, to, out);
}

int CZOLMRouteTopology::FindPathListByNode(const CZOLMNode& a, const CZOLMNode& b, std::list<CZOLMNode>& out) {
  uint64_t from = 0, to = 0;
  if (GetDeviceId(a, from) != CYM_OK || GetDeviceId(b, to) != CYM_OK) return CYM_ERROR_FAILURE;
  return FindPathList(from, to, out);
}

int CZOLMRouteTopology::FindNextNode(const CZOLMNode& from, const CZOLMNode& to, CZOLMNode& next) {
  std::list<CZOLMNode> nodes;
  if (FindPathListByNode(from, to, nodes) != CYM_OK || nodes.size() < 2) return CYM_ERROR_FAILURE;
  next = *std::next(nodes.begin());
  return CYM_OK;
}

int CZOLMRouteTopology::FindPathFromHere(const CZOLMNodeAddress& dest, CZOLMNode& next, CZOLMNodeZone*& zone) {
  CZOLMNodeZone* here = m_service ? m_service->GetNodeZone() : nullptr;
  if (!here) return CYM_ERROR_FAILURE;
  CZOLMNodeAddress self;
  here->GetNodeAddress(self);
  std::list<CZOLMNode> nodes;
  if (FindPathListByNode(self, dest, nodes) != CYM_OK || nodes.size() < 2) return CYM_ERROR_FAILURE;
  next = *std::next(nodes.begin());
  zone = here;
  return CYM_OK;
}

int CZOLMRouteTopology::FindPath(uint64_t from, uint64_t to, uint64_t& next) {
  CYMMutexGuard guard(m_lock);
  auto it = m_paths.find(ZOLMTopoRouteKey{from, to});
  if (it == m_paths.end() || it->second.GetLinkPath().m_path.size() < 2) return CYM_ERROR_FAILURE;
  next = *std::next(it->second.GetLinkPath().m_path.begin());
  return CYM_OK;
}

int CZOLMRouteTopology::GetNodeByDeviceId(uint64_t id, CZOLMNode& out) {
  CZOLMNodeDB* db = GetNodeDB();
  CZOLMNodeItem* item = db ? db->GetNodeByIndex(id) : nullptr;
  if (!item) return CYM_ERROR_FAILURE;
  out = item->GetNode();
  return CYM_OK;
}

// Topology builder.

CZOLMBuildTopology::~CZOLMBuildTopology() { Close(); }

int CZOLMBuildTopology::Init(CZOLMNodeDB* nodeDB, CZOLMLinkManager* links, CZOLMRouteTopology* topology) {
  m_nodeDB = nodeDB;
  m_links = links;
  m_topology = topology;
  if (m_topology) m_topology->SetTopologyBuild(this);
  if (m_engine) m_engine->Close();
  m_engine = new (std::nothrow) CYMDijkstra();
  if (m_engine) m_engine->Init(this);
  if (m_periodMs != 0) Schedule();
  return CYM_OK;
}

void CZOLMBuildTopology::Schedule() {
  // Whole seconds; a period below one second (0 whole seconds, which a
  // repeating timer cannot take) runs at the loop's smallest interval, 1 ms.
  m_timerMs = m_periodMs >= 1000 ? (m_periodMs / 1000) * 1000LL : 1;
  m_timer.Schedule(this, CYMTimeValue::FromMsec(m_timerMs), 0);
}

void CZOLMBuildTopology::Rebuild() {
  ++m_buildRequests;
  if (m_topology) m_topology->ClearPath();
  if (m_engine) m_engine->BuildTopology();
}

void CZOLMBuildTopology::CalcMultiPath(int periodMs) {
  m_periodMs = periodMs;
  const bool fast = periodMs == 0;
  if (m_nodeDB) m_nodeDB->SetFastBuild(fast);
  if (m_links) m_links->SetFastBuild(fast);
  m_timer.Cancel();
  Rebuild();
  if (!fast) Schedule();
}

void CZOLMBuildTopology::BuildTop() { Rebuild(); }

int CZOLMBuildTopology::Close() {
  m_timer.Cancel();
  if (m_engine) {
    m_engine->Close();
    m_engine = nullptr;
  }
  return CYM_OK;
}

bool CZOLMBuildTopology::BuildIfChanged() {
  if (!m_links || !m_links->IsChanged()) return false;
  // Cleared first: a change while the engine runs is built next time.
  m_links->SetChanged(false);
  Rebuild();
  return true;
}

void CZOLMBuildTopology::MarkNodeAdded() {
  if (m_links) m_links->SetChanged(true);
}

void CZOLMBuildTopology::OnTimer(CYMTimerWrapperID* /*timer*/) { BuildIfChanged(); }

DWORD CZOLMBuildTopology::GetNodeSize() {
  if (!m_nodeDB) return 0;
  std::list<unsigned long long> ids;
  m_nodeDB->GetDeviceList(ids);
  return static_cast<DWORD>(ids.size());
}

void CZOLMBuildTopology::GetGraphNode(std::list<QWORD>& ids) {
  if (!m_nodeDB) return;
  std::list<unsigned long long> devices;
  m_nodeDB->GetDeviceList(devices);
  for (unsigned long long id : devices) ids.push_back(id);
}

DWORD CZOLMBuildTopology::GetCost(QWORD from, QWORD to) {
  if (from == to || !m_nodeDB || !m_links) return 0;
  CZOLMNodeItem* a = m_nodeDB->GetNodeByIndex(from);
  CZOLMNodeItem* b = m_nodeDB->GetNodeByIndex(to);
  if (!a || !b) return 0;
  uint32_t cost = 0;
  if (m_links->FindLinkCost(a->GetNode(), b->GetNode(), cost) != CYM_OK) return 0;
  return cost;
}

void CZOLMBuildTopology::OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) {
  if (m_topology) m_topology->AddPath(from, to, path);
}

void CZOLMBuildTopology::AddDeviceId(QWORD id, std::list<QWORD>& ids) {
  for (QWORD known : ids) {
    if (known == id) return;
  }
  ids.push_back(id);
}

// Router table.

int CZOLMRouterManager::AddItem(RouteLocationKey& key, CZOLMRouterItem* item) {
  return m_items.emplace(key, item).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMRouterManager::RemoveItem(RouteLocationKey& key) {
  return m_items.erase(key) ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMRouterManager::RemoveItem(CZOLMRouterItem* item) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    if (it->second == item) {
      m_items.erase(it);
      break;
    }
  }
  return CYM_OK;
}

CZOLMRouterItem* CZOLMRouterManager::GetItem(const RouteLocationKey& key) const {
  auto it = m_items.find(key);
  return it == m_items.end() ? nullptr : it->second;
}

}  // namespace zolmservice
}  // namespace zolm
