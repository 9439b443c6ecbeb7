// The stand-alone shortest-path component: distances, routes, ties, the
// first of two parallel edges and its one query.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "zolmservice/datafwd/ZOLMDijkstras.h"

namespace {

using zolm::zolmservice::CZOLMDijkstras;

// Builds small graphs, runs one shortest-path query on each and compares both the printed text and
// the returned list. Links and queries name a node by its position in the order of adding, while
// the results show its id: after 10, 20 and 30, position 2 is node 30. Routes run from the
// destination back to the start.
struct Edge {
  uint32_t a, b;
  int cost;
};

TEST(DijkstrasTest, DistanceAndRouteAreWrittenAndHandedBack) {
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    uint32_t start, dest;
    std::string output;
    std::list<uint32_t> route;
  } cases[] = {
      {"through the middle", {{0, 1, 4}, {1, 2, 3}, {0, 2, 9}}, 0, 2, "Distance from start: 7\n30 20 10 ", {30, 20, 10}},
      {"a tie keeps the route found first", {{0, 1, 4}, {1, 2, 3}, {0, 2, 7}}, 0, 2, "Distance from start: 7\n30 10 ",
       {30, 10}},
      {"the first of two edges counts", {{0, 1, 5}, {0, 1, 1}}, 0, 1, "Distance from start: 5\n20 10 ", {20, 10}},
      {"start is the destination", {{0, 1, 4}}, 1, 1, "Distance from start: 0\n20 ", {20}},
      {"unreachable", {{0, 1, 4}}, 0, 2, "Distance from start: 2147483647\n30 ", {30}},
  };
  // The first case prefers 4 + 3 = 7 to the direct 9. An unreachable node keeps the largest int as
  // its distance, and its route holds only itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CZOLMDijkstras graph;
    for (uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(CYM_OK, graph.AddNode(id));
    for (const Edge& e : c.edges) ASSERT_EQ(CYM_OK, graph.AddLink(e.a, e.b, e.cost));
    std::list<uint32_t> route;
    zolm_test::CaptureStdout();
    EXPECT_EQ(CYM_OK, graph.ShortestRouteTo(c.start, c.dest, route));
    EXPECT_EQ(c.output, zolm_test::GetCapturedStdout());
    EXPECT_EQ(c.route, route);
    // One query per component: the node list is used up.
    std::list<uint32_t> again;
    EXPECT_EQ(CYM_ERROR_FAILURE, graph.ShortestRouteTo(c.start, c.dest, again));
    EXPECT_TRUE(again.empty());
  }
}

TEST(DijkstrasTest, PositionsOutsideTheNodeListAreRefused) {
  CZOLMDijkstras graph;
  graph.AddNode(1);
  // With one node, 0 is the only valid position.
  EXPECT_EQ(CYM_ERROR_FAILURE, graph.AddLink(0, 1, 3));
  std::list<uint32_t> route;
  EXPECT_EQ(CYM_ERROR_FAILURE, graph.ShortestRouteTo(0, 1, route));
  EXPECT_EQ(1u, graph.GetNodeCount());
}

}  // namespace
