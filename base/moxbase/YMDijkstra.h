// All-pairs shortest paths over a directed weighted graph read from a sink.
#pragma once

#include <list>
#include <vector>

#include "YMMutex.h"
#include "YMReferenceControl.h"

namespace moxbase {

// One directed edge of the compact graph form (IYMDijkstraSink::GetEdges).
struct YMDijkstraEdge {
  QWORD from;
  QWORD to;
  DWORD cost;  // 0: no edge
};

// In a predecessor array of the compact report form: no predecessor (the
// source itself, or a vertex without a path from it).
const DWORD kYMDijkstraNoVertex = ~DWORD(0);

// The graph and the receiver of the paths. Every call comes synchronously
// from inside CYMDijkstra::BuildTopology, on the caller's thread.
//
// Beside the per-pair calls (GetCost for every ordered pair, OnShortestPath
// for every path) a sink may offer two compact forms, each with a default
// that keeps the per-pair call in use:
// - GetEdges lists every edge at once instead of answering GetCost for each
//   of the V x V pairs;
// - OnShortestPathTreeBegin / OnShortestPathTree take each source's paths
//   as one predecessor array instead of one std::list per pair. The paths
//   are exactly those OnShortestPath would get (the same tie rule): the path
//   from source s to v is s, ..., pred[pred[v]], pred[v], v.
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

  // Compact graph form: appends every directed edge with a cost that is not
  // 0 and answers true; the engine then asks no GetCost. What it lists must
  // be what GetCost answers: an edge whose ends are not both listed vertices,
  // from a vertex to itself or of cost 0 is ignored, and of a pair listed
  // more than once the first counts. false (the default): GetCost for every
  // ordered pair of distinct vertices.
  virtual bool GetEdges(std::vector<YMDijkstraEdge>& /*edges*/) { return false; }
  // Compact report form, asked once per build after the graph is read:
  // `ids` are the build's vertices, ascending and without repeats (`count`
  // of them; the array lives until BuildTopology returns). true: every
  // source's paths come through OnShortestPathTree and none through
  // OnShortestPath; false (the default): through OnShortestPath.
  virtual bool OnShortestPathTreeBegin(const QWORD* /*ids*/, DWORD /*count*/) { return false; }
  // The paths from ids[source]: pred[v] (count entries, valid during the
  // call) is the index of v's predecessor on the path from ids[source] to
  // ids[v], kYMDijkstraNoVertex for the source itself and for a vertex
  // without a path. Sources come in ascending order.
  virtual void OnShortestPathTree(DWORD /*source*/, const DWORD* /*pred*/) {}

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
