/*
 * Keeps a table of directed links with costs and drives a shortest-path calculator over the graph
 * they form. Link edits pass through CZOLMTopology, which turns away links without ids, into
 * CZOLMLinkDataBase, which applies them under its mutex and notes real changes in a flag. Each
 * timer tick, or a call to CalcMultiPath, runs Rebuild: it takes the flag, tells the sink if
 * something changed and starts the calculator. The topology hands itself to the calculator in Init
 * and answers for nodes and costs with the sink's help, since the sink maps links to device ids
 * and device ids to node addresses.
 */
#include "ZOLMTopology.h"
#include "moxbase/YMStdout.h"

#include <cstdio>
#include <new>

namespace zolm {
namespace utils {

namespace {

// One write per text, so lines of several threads never interleave.
void WriteOut(const CYMString& text) {
  moxbase::CYMStdoutWrite(text.data(), text.size());
}

// Must fill the same six fields as CZOLMSLinkState::GetKey, or FindLink would miss entries that
// AddLink stored.
ZOLMSLinkKey MakeKey(const ZOLMNodeAddress& from, const ZOLMNodeAddress& to) {
  ZOLMSLinkKey key;
  key.m_fromclusterid = from.m_clusterid;
  key.m_fromdatacenterid = from.m_datacenterid;
  key.m_fromnodeid = from.m_nodeid;
  key.m_toclusterid = to.m_clusterid;
  key.m_todatacenterid = to.m_datacenterid;
  key.m_tonodeid = to.m_nodeid;
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// CZOLMSLinkState

int CZOLMSLinkState::ToJson(Json::Value& out) const {
  out["from_nodeid"] = m_from.ToString();
  out["to_nodeid"] = m_to.ToString();
  // The cost goes out as decimal text, not as a JSON number: 5 becomes "5".
  out["m_cost"] = std::to_string(m_cost);
  return CYM_OK;
}

bool CZOLMSLinkState::Update(const CZOLMSLinkState& other) {
  // A zero cost is ignored and an equal one is no change. With 10 stored, 0 and 10 both return
  // false, while 20 is stored and returns true. The ends of the two links are not compared.
  if (other.m_cost == 0 || other.m_cost == m_cost) return false;
  m_cost = other.m_cost;
  return true;
}

int CZOLMSLinkState::FromJson(const Json::Value& /*in*/) { return CYM_OK; }

// One nonzero id at either end is enough, so true does not prove that both ends are filled in.
bool CZOLMSLinkState::IsValid() const {
  return m_from.GetClusterId() != 0 || m_from.GetDataCenterId() != 0 || m_from.GetNodeId() != 0 ||
         m_to.GetClusterId() != 0 || m_to.GetDataCenterId() != 0 || m_to.GetNodeId() != 0;
}

// The cost stays out of the key, so a link keeps its entry when its cost changes. The ends are
// kept in order, which makes A to B and B to A two separate links.
void CZOLMSLinkState::GetKey(ZOLMSLinkKey& key) const {
  key.m_fromclusterid = m_from.GetClusterId();
  key.m_fromdatacenterid = m_from.GetDataCenterId();
  key.m_fromnodeid = m_from.GetNodeId();
  key.m_toclusterid = m_to.GetClusterId();
  key.m_todatacenterid = m_to.GetDataCenterId();
  key.m_tonodeid = m_to.GetNodeId();
}

CYMString CZOLMSLinkState::ToString() const {
  Json::Value value(Json::objectValue);
  ToJson(value);
  return value.toStyledString();
}

void CZOLMSLinkState::Print() const {
  WriteOut(CYMString().Format("from=%s, to=%s,%d\n", m_from.ToString().c_str(), m_to.ToString().c_str(),
                              static_cast<int>(m_cost)));
}

// ---------------------------------------------------------------------------
// CZOLMLinkDataBase

int CZOLMLinkDataBase::AddLink(const CZOLMSLinkState& link) {
  ZOLMSLinkKey key;
  link.GetKey(key);
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  // emplace does not overwrite: a second add of the same link fails and the stored cost stays. Use
  // UpdateLink to change it.
  if (!m_links.emplace(key, link).second) return CYM_ERROR_FAILURE;
  m_changed = true;
  return CYM_OK;
}

int CZOLMLinkDataBase::RemoveLink(const CZOLMSLinkState& link) {
  ZOLMSLinkKey key;
  link.GetKey(key);
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  if (m_links.erase(key) == 0) return CYM_ERROR_FAILURE;
  m_changed = true;
  return CYM_OK;
}

int CZOLMLinkDataBase::UpdateLink(const CZOLMSLinkState& link) {
  ZOLMSLinkKey key;
  link.GetKey(key);
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  auto it = m_links.find(key);
  if (it == m_links.end()) return CYM_ERROR_FAILURE;
  // An equal cost succeeds without raising the flag, so repeated identical updates do not make the
  // next rebuild call OnTopoChange.
  if (it->second.m_cost != link.m_cost) {
    it->second.m_cost = link.m_cost;
    m_changed = true;
  }
  return CYM_OK;
}

int CZOLMLinkDataBase::FindLink(const ZOLMNodeAddress& from, const ZOLMNodeAddress& to, CZOLMSLinkState& out) {
  const ZOLMSLinkKey key = MakeKey(from, to);
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  auto it = m_links.find(key);
  if (it == m_links.end()) return CYM_ERROR_FAILURE;
  // Copied while the lock is held, so the caller's link does not depend on the entry staying in
  // the table.
  out = it->second;
  return CYM_OK;
}

void CZOLMLinkDataBase::GetLinkList(std::list<CZOLMSLinkState>& out) {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  // Appends to the list; entries already in it stay.
  for (const auto& entry : m_links) out.push_back(entry.second);
}

size_t CZOLMLinkDataBase::GetMapSize() {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  return m_links.size();
}

void CZOLMLinkDataBase::Clear() {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  m_links.clear();
}

void CZOLMLinkDataBase::Dump() {
  CYMString text;
  {
    // The text is gathered under the lock and written after the lock is released, so slow output
    // does not hold up link edits.
    CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
    int index = 0;
    for (const auto& entry : m_links) {
      const CZOLMSLinkState& link = entry.second;
      text += CYMString().Format("%d\n", index++);
      text += CYMString().Format("CZOLMLinkDataBase::Dump from_datapathid=%s,from_portid=%s,m_cost=%d\n",
                                 link.m_from.ToString().c_str(), link.m_to.ToString().c_str(),
                                 static_cast<int>(link.m_cost));
    }
  }
  if (!text.empty()) WriteOut(text);
}

CZOLMLinkDataBase* CZOLMLinkDataBase::CloneOther() {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  // Null stands for an empty table as well as for a failed allocation, so callers cannot tell the
  // two apart.
  if (m_links.empty()) return nullptr;
  CZOLMLinkDataBase* copy = new (std::nothrow) CZOLMLinkDataBase();
  if (!copy) return nullptr;
  copy->m_links = m_links;
  // Marks the copy as changed, so its first TestAndClearChanged returns true whatever the state of
  // the source.
  copy->m_changed = true;
  return copy;
}

bool CZOLMLinkDataBase::IsChanged() {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  return m_changed;
}

// Reading and resetting under one lock means a change made by another thread is either reported
// now or left for the next call, not lost in between.
bool CZOLMLinkDataBase::TestAndClearChanged() {
  CYMMutexGuardT<CYMMutexThread> guard(m_mutex);
  const bool was = m_changed;
  m_changed = false;
  return was;
}

// ---------------------------------------------------------------------------
// CZOLMTopology

CZOLMTopology::CZOLMTopology() : m_dijkstra(new (std::nothrow) CYMDijkstra()) {}

CZOLMTopology::~CZOLMTopology() {
  Close();
  WriteOut("CZOLMTopology::~CZOLMTopology\n");
}

int CZOLMTopology::Init(CZOLMTopologySink* sink) {
  // The constructor's allocation may have failed. Init can still succeed then, and Rebuild reports
  // CYM_ERROR_NOT_INITIALIZED.
  if (m_dijkstra) m_dijkstra->Init(this);
  // Set before the timer is scheduled, so the first tick already finds the sink.
  m_sink = sink;
  const int rv = m_timer.Schedule(this, CYMTimeValue(kRebuildIntervalSec, 0));
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CZOLMTopology::Init, the rebuild timer cannot be scheduled (" << rv << ") this=" << this);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLMTopology::Close() {
  // The timer goes first, so it does not start another rebuild while the sink and the calculator
  // are being dropped. The calculator is made in the constructor alone, so a later Init does not
  // bring it back.
  m_timer.Cancel();
  m_sink.Reset();
  if (m_dijkstra) {
    m_dijkstra->Close();
    m_dijkstra.Reset();
  }
  return CYM_OK;
}

int CZOLMTopology::AddLink(const CZOLMSLinkState& link) {
  if (!link.IsValid()) return CYM_ERROR_FAILURE;
  WriteOut("CZOLMTopology::AddLinkprint \n");
  link.Print();
  return m_linkDB.AddLink(link);
}

int CZOLMTopology::RemoveLink(const CZOLMSLinkState& link) {
  if (!link.IsValid()) return CYM_ERROR_FAILURE;
  return m_linkDB.RemoveLink(link);
}

int CZOLMTopology::UpdateLink(const CZOLMSLinkState& link) {
  if (!link.IsValid()) return CYM_ERROR_FAILURE;
  return m_linkDB.UpdateLink(link);
}

int CZOLMTopology::Clear() {
  m_linkDB.Clear();
  return CYM_OK;
}

// Keeps ids unique by a linear search and returns the entry in the list, found or new. The
// reference outlives later additions because std::list does not move its elements.
uint64_t& CZOLMTopology::AddDeviceId(uint64_t id, std::list<uint64_t>& list) {
  for (uint64_t& entry : list) {
    if (entry == id) return entry;
  }
  list.push_back(id);
  return list.back();
}

int CZOLMTopology::CalcMultiPath() { return Rebuild(); }

int CZOLMTopology::BuildTopology(CZOLMLinkDataBase* /*table*/) {
  if (!m_dijkstra) return CYM_ERROR_NOT_INITIALIZED;
  return m_dijkstra->BuildTopology();
}

int CZOLMTopology::Rebuild() {
  // A sink may release the topology or close it from inside a callback:
  // both stay alive until the rebuild is over (an object nobody holds yet
  // is not counted, or the guard would delete it).
  CYMAutoPtr<CZOLMTopology> self(GetReference() > 0 ? this : nullptr);
  CYMAutoPtr<CYMDijkstra> dijkstra(m_dijkstra);
  // The flag is cleared before the callback, so a link changed from inside OnTopoChange raises it
  // again and is reported by the next rebuild.
  if (m_linkDB.TestAndClearChanged()) {
    // A local holder keeps the sink through its callback even if Close resets m_sink meanwhile.
    CYMAutoPtr<CZOLMTopologySink> sink(m_sink);
    if (sink) sink->OnTopoChange();
  }
  // Checked after the notification, so the sink hears of the change even without a calculator.
  if (!dijkstra) return CYM_ERROR_NOT_INITIALIZED;
  // Runs on each rebuild, whether or not the links changed.
  return dijkstra->BuildTopology();
}

int CZOLMTopology::FindPath(uint64_t, uint64_t, std::list<uint64_t>&) { return CYM_ERROR_FAILURE; }
int CZOLMTopology::LookupShortestPath(uint64_t, uint32_t, uint64_t, std::list<uint64_t>&) { return CYM_OK; }
int CZOLMTopology::CalcShortestPath(uint64_t, uint32_t, uint64_t, std::list<uint64_t>&) { return CYM_OK; }
bool CZOLMTopology::IsHaveLink(const CZOLMSLinkState&) const { return false; }
void CZOLMTopology::DumpAllLink(const std::function<void(const CZOLMSLinkState&)>&) const {}

DWORD CZOLMTopology::GetNodeSize() {
  std::list<QWORD> ids;
  // Builds the whole list just to count it, so this costs as much as GetGraphNode. Without a sink
  // the count is 0.
  GetGraphNode(ids);
  return static_cast<DWORD>(ids.size());
}

void CZOLMTopology::GetGraphNode(std::list<QWORD>& ids) {
  CYMAutoPtr<CZOLMTopologySink> sink(m_sink);
  if (!sink) return;
  // The devices come from a copy of the links taken under the table's lock.
  std::list<CZOLMSLinkState> links;
  m_linkDB.GetLinkList(links);
  for (const CZOLMSLinkState& link : links) {
    // Both ends are added and repeats are dropped: links 1 to 2 and 2 to 3 give 1, 2, 3 in an
    // empty list.
    AddDeviceId(sink->GetDeviceFromDevice(link), ids);
    AddDeviceId(sink->GetDeviceToDevice(link), ids);
  }
}

// Zero covers a missing sink, an unknown device and an absent link, so it cannot be told from a
// stored cost of 0. The direction matters, as the lookup key is ordered.
DWORD CZOLMTopology::GetCost(QWORD from, QWORD to) {
  CYMAutoPtr<CZOLMTopologySink> sink(m_sink);
  if (!sink) return 0;
  ZOLMNodeAddress a, b;
  if (sink->GetNodeAddressByDeviceId(from, a) != CYM_OK || sink->GetNodeAddressByDeviceId(to, b) != CYM_OK) return 0;
  CZOLMSLinkState link;
  if (m_linkDB.FindLink(a, b, link) != CYM_OK) return 0;
  return link.m_cost;
}

void CZOLMTopology::OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) {
  CYMAutoPtr<CZOLMTopologySink> sink(m_sink);
  if (sink) sink->OnPathAdd(from, to, path);
}

void CZOLMTopology::OnTimer(CYMTimerWrapperID* /*timer*/) { Rebuild(); }

// ---------------------------------------------------------------------------
// CZOLMLinkPath

uint64_t CZOLMLinkPath::GetNextDevice() const {
  // The answer is the second entry of the path: 7, 9, 4 gives 9. A path with fewer than two
  // entries has no next device and gives 0.
  if (m_path.size() < 2) return 0;
  return *std::next(m_path.begin());
}

}  // namespace utils
}  // namespace zolm
