/*
 * Checks a name-to-string map through its public calls: adding, reading, removing, copying,
 * assigning and visiting. A missing name and an entry holding an empty text both read as "", so
 * the tests use the count to tell them apart.
 */
#include <gtest/gtest.h>

#include <map>

#include "markvm/XmlParams.h"

using namespace markvm;

TEST(XMLParams, AddOverwritesAndMissingReadsEmpty) {
  XMLParams params;
  params.AddParam("a", "1");
  params.AddParam("a", "2");
  params.AddParam("empty", "");
  EXPECT_EQ(2u, params.GetCount());
  EXPECT_EQ("2", params.GetParam("a"));
  EXPECT_EQ("", params.GetParam("missing"));
  EXPECT_EQ("", params.GetParam("empty"));

  params.RemoveParam("missing");
  EXPECT_EQ(2u, params.GetCount());
  params.RemoveParam("a");
  EXPECT_EQ(1u, params.GetCount());
  EXPECT_EQ("", params.GetParam("a"));
}

TEST(XMLParams, CopiesAreIndependentAndAssignmentReplacesAll) {
  XMLParams source;
  source.AddParam("x", "1");
  source.AddParam("y", "2");

  XMLParams copy(source);
  copy.AddParam("x", "changed");
  EXPECT_EQ("1", source.GetParam("x"));

  XMLParams target;
  target.AddParam("old", "gone");
  target = source;
  EXPECT_EQ(2u, target.GetCount());
  EXPECT_EQ("", target.GetParam("old"));
  EXPECT_EQ("2", target.GetParam("y"));
  // An assignment that cleared its target before copying would leave the map empty here.
  target = target;
  EXPECT_EQ(2u, target.GetCount());
}

TEST(XMLParams, DumpVisitsEveryEntryOnce) {
  XMLParams params;
  for (int i = 0; i < 50; ++i) params.AddParam(I64ToStr(i), I64ToStr(i * 2));
  std::map<std::string, std::string> seen;
  int calls = 0;
  params.DumpParams([&](const CYMString& name, const CYMString& value) {
    seen[name] = value;
    ++calls;
  });
  // The call counter catches a repeated visit, which the map alone would hide because a repeated
  // name only overwrites its entry.
  EXPECT_EQ(50, calls);
  ASSERT_EQ(50u, seen.size());
  EXPECT_EQ("98", seen["49"]);
  params.DumpParams(XMLParams::Visitor());  // an empty visitor does nothing
}
