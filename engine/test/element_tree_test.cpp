/*
 * Builds small element trees by hand and checks how they are linked, moved, navigated, destroyed,
 * dumped and run, then how the root's name tables and load queue behave. LinkedChildren reads
 * children back through their sibling links and compares them with the child list, so the two
 * records of a tree's shape cannot drift apart unnoticed. CBodyProbe replaces Execute and appends
 * its name to a log shared by the probes of one tree, which exposes the order of a run. A parent
 * frees the children attached to it, so an element that has been detached must be deleted by the
 * test.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "markvm/XmlControlFlow.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "runtime/XmlVM.h"

using namespace markvm;

namespace {

// The element's children, checked against the next-sibling links.
std::vector<CXmlElement*> LinkedChildren(const CXmlElement& parent) {
  std::vector<CXmlElement*> linked;
  CXmlElement* e = nullptr;
  // The walk ends on the return code, not on a null pointer. Each call reads its element before
  // overwriting the same variable with the next one.
  for (int rv = parent.GetFirstChild(&e); rv == CYM_OK; rv = e->GetNext(&e)) linked.push_back(e);
  EXPECT_EQ(parent.Children(), linked) << "next-sibling links disagree with the child list";
  for (CXmlElement* child : linked) EXPECT_EQ(&parent, child->GetParentElement());
  return linked;
}

// Records the order in which body mode runs it and can fail.
class CBodyProbe : public CXmlElement {
 public:
  // The log is borrowed and has to outlive the probe; result is what Execute will report.
  CBodyProbe(std::string name, std::vector<std::string>* log, int result = CYM_OK)
      : m_name(std::move(name)), m_log(log), m_result(result) {}
  // The name is logged before the result is returned, so a failing probe still appears in the log.
  // The context goes unused, which lets the test pass null.
  int Execute(CXmlContext*) override {
    m_log->push_back(m_name);
    return m_result;
  }

 private:
  std::string m_name;
  std::vector<std::string>* m_log;
  int m_result;
};

}  // namespace

TEST(ElementTree, AttachMoveAndRemoveKeepListAndLinksInStep) {
  CXmlElement parent;
  auto* a = new CXmlElement;
  auto* b = new CXmlElement;
  auto* c = new CXmlElement;
  // AddToParent and AddChild are mixed on purpose: both must append at the end and keep the same
  // links.
  EXPECT_EQ(CYM_OK, a->AddToParent(&parent));
  EXPECT_EQ(CYM_OK, parent.AddChild(b));
  EXPECT_EQ(CYM_OK, c->AddToParent(&parent));
  EXPECT_EQ(CYM_OK, parent.AddChild(a));   // already a child: stays first
  EXPECT_EQ(CYM_OK, a->AddToParent(&parent));
  EXPECT_EQ((std::vector<CXmlElement*>{a, b, c}), LinkedChildren(parent));

  EXPECT_EQ(CYM_ERROR_INVALID_ARG, parent.AddChild(nullptr));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, a->AddToParent(nullptr));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, parent.RemoveChild(nullptr));

  // Removing the middle child relinks its neighbours; the child survives.
  EXPECT_EQ(CYM_OK, parent.RemoveChild(b));
  EXPECT_EQ((std::vector<CXmlElement*>{a, c}), LinkedChildren(parent));
  EXPECT_EQ(nullptr, b->GetParentElement());
  CXmlElement* out = a;
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, b->GetNext(&out));
  EXPECT_EQ(nullptr, out);
  // Removing an element that is not a child counts as success and changes nothing.
  EXPECT_EQ(CYM_OK, parent.RemoveChild(b));  // not a child any more

  // Moving an element takes it out of its old parent.
  EXPECT_EQ(CYM_OK, c->AddToParent(b));
  EXPECT_EQ((std::vector<CXmlElement*>{a}), LinkedChildren(parent));
  EXPECT_EQ((std::vector<CXmlElement*>{c}), LinkedChildren(*b));

  // No element can become its own ancestor.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, b->AddToParent(c));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, b->AddToParent(b));
  EXPECT_EQ(b, c->GetParentElement());

  EXPECT_EQ(CYM_OK, c->RemoveFromParent(&parent));  // not its parent: nothing
  // The removal does take effect, as the null parent below shows. The code reports that b has no
  // children left, so a caller must not read it as a failed removal.
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, c->RemoveFromParent(b));  // no child left
  EXPECT_EQ(nullptr, c->GetParentElement());
  delete c;
  delete b;

  // Deleting a child takes it out of its parent's list.
  auto* d = new CXmlElement;
  d->AddToParent(&parent);
  // a is deleted while still attached. If it stayed in the list, the walk below and the parent's
  // own destruction would touch freed memory.
  delete a;
  EXPECT_EQ((std::vector<CXmlElement*>{d}), LinkedChildren(parent));
}

TEST(ElementTree, NavigationAnswersNotPresentWithNull) {
  CXmlRoot root;
  auto* outer = new CXmlFor;
  auto* inner = new CXmlFor;
  auto* leaf = new CXmlElement;
  outer->AddToParent(&root);
  inner->AddToParent(outer);
  leaf->AddToParent(inner);
  auto* sibling = new CXmlElement;
  sibling->AddToParent(inner);

  CXmlElement* out = leaf;
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, leaf->GetFirstChild(&out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, leaf->GetLastChild(&out));
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, leaf->GetPrev(&out));
  EXPECT_EQ(CYM_OK, sibling->GetPrev(&out));
  EXPECT_EQ(leaf, out);
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, root.GetParent(&out));
  EXPECT_EQ(nullptr, out);

  // The nearest enclosing loop, never the element itself.
  EXPECT_EQ(CYM_OK, inner->GetParentOfType(ELEM_FOR, &out));
  EXPECT_EQ(outer, out);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, outer->GetParentOfType(ELEM_FOR, &out));
  EXPECT_EQ(nullptr, out);

  CXmlRoot* found = nullptr;
  EXPECT_EQ(CYM_OK, leaf->GetRoot(&found));
  EXPECT_EQ(&root, found);
  // Size counts the element itself: outer, inner, leaf and sibling make 4.
  EXPECT_EQ(4u, outer->Size());
  EXPECT_TRUE(leaf->IsDescendantOf(&root));
  EXPECT_TRUE(leaf->InTheTree(outer));
  EXPECT_FALSE(outer->InTheTree(leaf));
  EXPECT_TRUE(outer->IsAncestorOf(sibling));
  EXPECT_FALSE(leaf->IsAncestorOf(sibling));
  // Held as the interface, an element answers with its own kind's operations.
  const IXmlElement* asInterface[] = {&root, outer, leaf};
  EXPECT_EQ("root", asInterface[0]->GetElementName());
  EXPECT_EQ(ELEM_FOR, asInterface[1]->GetType());
  EXPECT_EQ(CYM_OK, asInterface[2]->GetNext(&out));
  EXPECT_EQ(sibling, out);
  EXPECT_EQ(CYM_OK, asInterface[2]->GetRoot(&found));
  EXPECT_EQ(&root, found);

  // A tree whose top is no root has none; detaching a subtree loses it.
  inner->RemoveFromParent(outer);
  // GetRoot returns CYM_OK even when there is no root, so callers have to test the pointer.
  // Presetting it proves that the call wrote the null.
  found = &root;
  EXPECT_EQ(CYM_OK, leaf->GetRoot(&found));
  EXPECT_EQ(nullptr, found);
  // Once detached, inner has no owner; deleting it also frees leaf and sibling.
  delete inner;
}

TEST(ElementTree, DeepAndWideTreesAreDestroyedWithoutRecursion) {
  // Far deeper than the parser allows: destruction must not use the stack
  // per level. Wide: must not walk the parent's list once per child.
  auto* deep = new CXmlElement;
  CXmlElement* tip = deep;
  // Each new element goes under the previous one, giving a chain of 100001 levels including the
  // top.
  for (int i = 0; i < 100000; ++i) {
    auto* e = new CXmlElement;
    e->AddToParent(tip);
    tip = e;
  }
  auto* wide = new CXmlElement;
  for (int i = 0; i < 100000; ++i) (new CXmlElement)->AddToParent(wide);
  EXPECT_EQ(100001u, deep->Size());  // no recursion either
  delete deep;
  delete wide;
}

TEST(ElementTree, DumpWritesIndentedLinesWithTagContentAndAttributes) {
  CXmlElement top;
  top.set_tagname("foo");
  top.add_content("a");
  // The explicit length carries the embedded zero byte through, so the content becomes four
  // characters: a, b, zero, c.
  top.add_content("b\0c", 3);
  top.AddAttrs("x", "1");
  top.AddAttrs("y", "2");
  // Setting x again replaces its value but keeps its place, so the dump shows x=3 ahead of y=2.
  top.AddAttrs("x", "3");
  auto* child = new CXmlIf;
  child->set_cond("k > 1");
  child->AddToParent(&top);
  auto* grandchild = new CXmlThen;  // a then element writes nothing
  grandchild->AddToParent(child);
  (new CXmlElement)->AddToParent(grandchild);

  std::ostringstream out;
  // Indentation is two spaces per level, starting at 1. The then element prints no line but still
  // uses up level 3, so the innermost element is at level 4 with eight spaces.
  top.DumpAll(1, out);
  using namespace std::string_literals;
  // The s suffix is needed because a plain C string would end at the zero byte and cut the
  // expected text short.
  EXPECT_EQ("  Begin Dump CXmlElement( tag = foo content = ab\0c x=3  y=2 \n"s +
                "    Begin Dump CXmlIf:  (cond = k > 1)\n"
                "        Begin Dump CXmlElement( tag =  content = \n",
            out.str());
}

TEST(ElementTree, BodyModeRunsTheSubtreeInOrderUntilTheFirstFailure) {
  std::vector<std::string> log;
  CBodyProbe top("top", &log);
  (new CBodyProbe("a", &log))->AddToParent(&top);
  // An element runs before its children, so the failure here must skip b1 below it as well as the
  // later sibling c.
  auto* b = new CBodyProbe("b", &log, XML_STEP_BODY_REFUSED);
  b->AddToParent(&top);
  (new CBodyProbe("b1", &log))->AddToParent(b);
  (new CBodyProbe("c", &log))->AddToParent(&top);
  EXPECT_EQ(XML_STEP_BODY_REFUSED, top.ExecuteBody(nullptr));
  EXPECT_EQ((std::vector<std::string>{"top", "a", "b"}), log);
}

TEST(ElementTree, LabelTableKeepsTheLastElementOfAName) {
  CXmlRoot root;
  CXmlLabel first;
  CXmlLabel second;
  CXmlElement* out = &first;
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, root.GetLabel("l", &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(CYM_OK, root.SetLabel("l", &first));
  // A repeated label name is accepted and overwrites the entry, whereas SetFunction refuses a
  // repeated name.
  EXPECT_EQ(CYM_OK, root.SetLabel("l", &second));
  EXPECT_EQ(CYM_OK, root.GetLabel("l", &out));
  EXPECT_EQ(&second, out);
}

TEST(ElementTree, RootRegistriesKeepTheFirstNameAndQueueIncludesInOrder) {
  CXmlRoot root;
  CXmlFunction first;
  CXmlFunction second;
  CXmlFunction* f1 = &first;
  CXmlFunction* f2 = &second;
  CXmlFunction* out = nullptr;
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, root.GetFunction("main", &out));
  EXPECT_EQ(CYM_OK, root.SetFunction("main", f1));
  // The second registration is refused with a code of its own, and the lookup after it must still
  // give the first function.
  EXPECT_EQ(CYM_ERROR_FOUND, root.SetFunction("main", f2));
  EXPECT_EQ(CYM_OK, root.GetFunction("main", &out));
  EXPECT_EQ(f1, out);

  CXmlEvents* events = nullptr;
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, root.GetEvents(&events));

  SLoadInfo info;
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, root.PopLoad(info));
  // Two loads from the same page differ only in their source, so popping b before c shows
  // first-in, first-out order.
  root.InsertLoad("/a.mlang", "b.mlang");
  root.InsertLoad("/a.mlang", "c.mlang");
  ASSERT_EQ(CYM_OK, root.PopLoad(info));
  EXPECT_EQ("/a.mlang", info.m_pageUrl);
  EXPECT_EQ("b.mlang", info.m_src);
  ASSERT_EQ(CYM_OK, root.PopLoad(info));
  EXPECT_EQ("c.mlang", info.m_src);
  // A drained queue answers just like one that was never filled, so a loop can pop until this code
  // appears.
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, root.PopLoad(info));
}
