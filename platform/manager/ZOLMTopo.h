// The process's topology view: it owns a link-state topology, is that
// topology's sink, keeps every computed path in a table keyed by (from
// device, to device), answers next-hop queries from it and passes each new
// path on to one application sink.
//
// Device ids are node ids: a link's two ends are the node ids of its two
// nodes, and a device id names the node of that id in the manager's cluster
// and datacenter. The manager never adds links: whoever wants paths feeds
// the topology from GetTopology().
//
// Threads: the topology computes on the thread that called Init (the
// manager's), every 4 s; OnPathAdd and OnTopoChange run there, and the path
// table, which is not locked, belongs to that thread too.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "ZOLMTopology.h"
#include "moxbase/moxbase.h"

namespace zolm {

class CZOLMManager;

// The key of the path table: two device ids (the view fills only their low
// 32 bits).
struct ZOLMTopRouteKey {
  uint64_t m_from = 0;
  uint64_t m_to = 0;
  bool operator==(const ZOLMTopRouteKey& o) const { return m_from == o.m_from && m_to == o.m_to; }
};

struct ZOLMTopRouteKeyHash {
  size_t operator()(const ZOLMTopRouteKey& key) const {
    return std::hash<uint64_t>()(key.m_from * 0x9E3779B97F4A7C15ull ^ key.m_to);
  }
};

// The application's receiver of new paths.
class IZOLMTopoSink {
 public:
  // One new path, origin first, with the device ids as the topology gave
  // them. The result goes back to the topology.
  virtual int OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) = 0;

 protected:
  virtual ~IZOLMTopoSink() = default;
};

// What IZOLMProcess::GetZOLMTopo gives the application.
class IZOLMTopo {
 public:
  // Makes `sink` the application sink, replacing any earlier one (null
  // removes it). CYM_OK.
  virtual int AddSink(IZOLMTopoSink* sink) = 0;
  virtual ~IZOLMTopo() = default;
};

class CZOLMTopo : public utils::CZOLMTopologySink, public CYMReferenceControlT<CYMMutexThread>, public IZOLMTopo {
 public:
  // `manager` (not owned) outlives the view. The topology is made here and
  // started by Init.
  explicit CZOLMTopo(CZOLMManager* manager);
  // Closes the topology, which drops its hold on the view.
  ~CZOLMTopo() override;
  CZOLMTopo(const CZOLMTopo&) = delete;
  CZOLMTopo& operator=(const CZOLMTopo&) = delete;

  DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
  DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }

  // The topology's reports. OnPathAdd stores the path under the low 32 bits
  // of `from` and `to`: CYM_ERROR_FAILURE when the pair is held already
  // (nobody is told); else the application sink's result with the ids and
  // the list unchanged, CYM_OK without a sink. OnTopoChange empties the
  // table.
  int OnPathAdd(uint64_t from, uint64_t to, std::list<uint64_t>& path) override;
  void OnTopoChange() override;
  // The node ids of the link's two nodes.
  uint64_t GetDeviceFromDevice(const utils::CZOLMSLinkState& link) override;
  uint64_t GetDeviceToDevice(const utils::CZOLMSLinkState& link) override;
  // The manager's cluster and datacenter ids with `device` as node id:
  // CYM_OK; CYM_ERROR_FAILURE (nothing filled) for a device that is no
  // 32-bit node id.
  int GetNodeAddressByDeviceId(uint64_t device, utils::ZOLMNodeAddress& address) override;
  int AddSink(IZOLMTopoSink* sink) override;

  // Starts the topology with the view as its sink, on the calling thread:
  // the topology's result (CYM_ERROR_FAILURE when the thread runs no
  // framework loop).
  int Init();
  utils::CZOLMTopology* GetTopology() const { return m_topology.Get(); }
  // Empties the path table and the topology's links. CYM_OK.
  int Clear();
  // Stores a copy of `path` under (from, to): CYM_OK, or CYM_ERROR_FAILURE
  // keeping the stored path when the pair is held already.
  int AddPath(uint32_t from, uint32_t to, std::list<uint64_t>& path);
  int ClearPath();
  // The next hop from `from` to `to` (the path's second device): CYM_OK;
  // CYM_ERROR_FAILURE, `next` untouched, without a path of at least two
  // devices.
  int FindPath(uint32_t from, uint32_t to, uint32_t& next);
  size_t GetPathCount() const { return m_paths.size(); }

 protected:
  // The manager holds the view by value: the count only guards the
  // topology's hold on it, so reaching 0 deletes nothing.
  void OnReferenceDestory() override {}

 private:
  CZOLMManager* m_manager;
  CYMAutoPtr<utils::CZOLMTopology> m_topology;
  std::unordered_map<ZOLMTopRouteKey, utils::CZOLMLinkPath, ZOLMTopRouteKeyHash> m_paths;
  IZOLMTopoSink* m_sink = nullptr;
};

}  // namespace zolm
