// All-pairs shortest paths over a directed weighted graph read from a sink.
#pragma once

#include <list>

#include "YMMutex.h"
#include "YMReferenceControl.h"

namespace moxbase {

// The graph and the receiver of the paths. Every call comes synchronously
// from inside CYMDijkstra::BuildTopology, on the caller's thread.
class IYMDijkstraSink : public virtual IYMReferenceControl {
 public:
  // Number of vertices (advisory: the list of GetGraphNode is what counts).
  virtual DWORD GetNodeSize() = 0;
  // The vertices' device ids; a repeated id counts once.
  virtual void GetGraphNode(std::list<QWORD>& ids) = 0;
  // Weight of the directed edge from `from` to `to`; 0 means no edge.
  virtual DWORD GetCost(QWORD from, QWORD to) = 0;
  // One shortest path, `path` from `from` to `to` with both ends included.
  virtual void OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) = 0;

 protected:
  ~IYMDijkstraSink() override = default;
};

// For every ordered pair of distinct vertices with a path between them,
// reports one shortest path; pairs without a path and paths from a vertex to
// itself are not reported. Among paths of equal cost, the one whose vertices
// come, from the destination backwards, each from the smallest device id
// predecessor is chosen, so results do not depend on the order of the
// vertex list. Paths are reported by source, then destination, in
// ascending device id order.
//
// The engine does not hold a reference on its sink (the sink normally owns
// the engine): the sink must stay alive until Close or the engine's end.
class CYMDijkstra : public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMDijkstra() = default;

  // Binds the sink (null unbinds). 0, CYM_ERROR_INVALID_ARG for a null sink.
  int Init(IYMDijkstraSink* sink);
  // Computes and reports every path. 0; CYM_ERROR_NOT_INITIALIZED without a sink.
  int BuildTopology();
  // Forgets the sink; a later BuildTopology does nothing.
  int Close();

 protected:
  ~CYMDijkstra() override = default;

 private:
  CYMMutexThread m_mutex;  // recursive: a sink may call back in
  IYMDijkstraSink* m_sink = nullptr;
};

}  // namespace moxbase
