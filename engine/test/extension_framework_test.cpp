// The extension-element framework on its own: the table of extension tags
// with its stand-ins, the element base's parser callbacks and clones, and
// the register of module elements.
#include <set>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/XmlElementExtManager.h"
#include "extension/XmlElementNode.h"
#include "vm_test_support.h"

namespace extension_framework_test {

using namespace markvm;
using vm_test::CTraceRecorder;

namespace {

// One row per tag: what a page writes, the number GetType() must give, and the text
// GetElementName() must give. Tag and name are separate fields because four rows differ:
// "https-client" answers "https-connector", and the three "sqlite-" tags answer with "db-" names.
struct SExpectedRow {
  const char* tag;
  int type;
  const char* name;
};

// Every built-in extension tag with the type and diagnostic name its
// element must answer, whichever class serves it.
const SExpectedRow kExpected[] = {
    {"active-thread", 170, "active-thread"}, {"deactive-thread", 171, "deactive-thread"},
    {"new-thread", 168, "new-thread"}, {"delete-thread", 169, "delete-thread"}, {"post-event", 172, "post-event"},
    {"copy-file", 173, "copy-file"}, {"copy-folder", 174, "copy-folder"}, {"exec", 175, "exec"},
    {"assign", 176, "assign"}, {"http-get", 177, "http-get"}, {"http-client", 183, "http-client"},
    {"http-server", 184, "http-server"}, {"http-request", 185, "http-request"},
    {"http-response", 186, "http-response"}, {"http-disconnect", 182, "http-disconnect"},
    {"websocket-request", 179, "websocket-request"}, {"websocket-accept", 178, "websocket-accept"},
    {"websocket-sendtext", 180, "websocket-sendtext"}, {"https-server", 188, "https-server"},
    {"https-client", 187, "https-connector"}, {"http2-client", 189, "http2-client"},
    {"http2-server", 190, "http2-server"}, {"http2-request", 194, "http2-request"},
    {"http2-response", 195, "http2-response"}, {"http2-get-stream", 193, "http2-get-stream"},
    {"http2-create-stream", 192, "http2-create-stream"}, {"http2-destroy-stream", 191, "http2-destroy-stream"},
    {"netconf-callhome-connector", 220, "netconf-callhome-connector"},
    {"netconf-callhome-acceptor", 221, "netconf-callhome-acceptor"},
    {"netconf-connector", 218, "netconf-connector"}, {"netconf-acceptor", 219, "netconf-acceptor"},
    {"tcp-connector", 198, "tcp-connector"}, {"udp-connector", 199, "udp-connector"},
    {"ssh-connector", 204, "ssh-connector"}, {"sctp-connector", 203, "sctp-connector"},
    {"ssltcp-connector", 200, "ssltcp-connector"}, {"ssludp-connector", 201, "ssludp-connector"},
    {"vtcp-connector", 202, "vtcp-connector"}, {"ipc-connector", 196, "ipc-connector"},
    {"shmipc-connector", 197, "shmipc-connector"}, {"shmipc-acceptor", 206, "shmipc-acceptor"},
    {"tcp-acceptor", 207, "tcp-acceptor"}, {"udp-acceptor", 208, "udp-acceptor"},
    {"ssh-acceptor", 213, "ssh-acceptor"}, {"sctp-acceptor", 212, "sctp-acceptor"},
    {"ssltcp-acceptor", 209, "ssltcp-acceptor"}, {"ssludp-acceptor", 210, "ssludp-acceptor"},
    {"vtcp-acceptor", 211, "vtcp-acceptor"}, {"ipc-acceptor", 205, "ipc-acceptor"}, {"send", 216, "send"},
    {"disconnect", 214, "disconnect"}, {"release-object", 215, "release-object"},
    {"sqlite-open", 41, "db-open"}, {"sqlite-close", 42, "db-close"}, {"sqlite-exec-sql", 43, "db-exec-sql"},
    {"netconf-send", 222, "netconf-send"}, {"python-enable", 225, "python-enable"},
    {"python-disable", 226, "python-disable"}, {"freelibrary", 228, "freelibrary"},
    {"loadlibrary", 227, "loadlibrary"},
};

// Tags served by CXmlElementNode rather than by an element class of their own. They share one
// type, 223, so only their name tells them apart. With the 60 rows of kExpected they make the 65
// that the table test takes as its lower bound.
const char* const kBuiltins[] = {"netconf-auth-response", "netconf-disconnect", "ssh-auth-response",
                                 "ssh-disconnect", "ssh-send"};

// An element that keeps what its map callbacks saw and counts its
// destructions.
class CRecordingElement : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ELEMENT, "recording")
  CRecordingElement() = default;
  // Copies the value but not the event list, so a clone starts with no events while still showing
  // that the copy constructor carried the state over.
  CRecordingElement(const CRecordingElement& other) : CXmlElementExt(other), m_value(other.m_value) {}
  // Elements on the stack count here too, so a test that checks the number first sets it back to
  // zero.
  ~CRecordingElement() override { ++s_destroyed; }

  // Records how many attributes the map holds, which shows whether repeated names were merged
  // before this call.
  void OnStartElement(const XMLParams& attributes) override {
    m_value = attributes.GetParam("a");
    m_events.push_back("start a=" + m_value + " n=" + U64ToStr(attributes.GetCount()));
  }
  void OnEndElement(const CYMString& name) override { m_events.push_back("end " + name); }
  // Overriding one overload hides the base's others of the same name. The using lines below bring
  // the parser forms back, so a test can call them directly on this class.
  void OnCharacterData(const CYMString& text) override { m_events.push_back("text " + text); }
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;

  CYMString m_value;
  std::vector<std::string> m_events;
  static int s_destroyed;
};
int CRecordingElement::s_destroyed = 0;

// A module element that counts its instances.
class CCountedExecute : public IXmlElementExecute {
 public:
  // Constructor and destructor move s_live in opposite directions, so the number shows both a
  // leaked instance and one destroyed too early.
  CCountedExecute() { ++s_live; }
  ~CCountedExecute() override { --s_live; }
  long Execute(IXmlContextExecute*) override { return CYM_ERROR_FAILURE; }
  CYMString GetElementName() override { return "counted"; }
  void OnStartElement(const XMLParams&) override {}
  void OnEndElement(const CYMString&) override {}
  void OnCharacterData(const CYMString&) override {}
  CYMString GetHelp() override { return CYMString(); }
  // A clone is a new instance and raises s_live by one, which lets the register test see that
  // copying a node also copies the module element behind it.
  IXmlElementExecute* Clone() override { return new CCountedExecute; }
  static int s_live;
};
int CCountedExecute::s_live = 0;

// A class for a tag without a row is refused.
MARKVM_EXTENSION_ELEMENT("no-such-row", CRecordingElement);

// Factories handed over by address. In these tests each registration that receives one is expected
// to be refused.
CXmlElementExt* MakeRecording() { return new CRecordingElement; }
IXmlElementExecute* MakeCounted() { return new CCountedExecute; }

}  // namespace

// Each call breaks one condition: a tag without a row, a module built-in's tag offered to an
// element class, a null factory, a row's tag offered as a module built-in, and a null tag. Init()
// must still succeed afterwards, so a refusal leaves nothing behind that upsets the filling of the
// table.
TEST(ExtensionTable, OnlyARowsTagTakesAClass) {
  EXPECT_FALSE(RegisterExtElementClass("no-such-row", &MakeRecording));
  EXPECT_FALSE(RegisterExtElementClass("ssh-send", &MakeRecording));
  EXPECT_FALSE(RegisterExtElementClass("send", nullptr));
  EXPECT_FALSE(RegisterExtBuiltinClass("send", &MakeCounted));
  EXPECT_FALSE(RegisterExtBuiltinClass(nullptr, &MakeCounted));
  // The table tests pass no engine: filling the table and looking up tags work without one.
  CXmlElementExtManager manager(nullptr);
  ASSERT_EQ(CYM_OK, manager.Init());
  EXPECT_EQ(nullptr, manager.GetPrototype("no-such-row"));
}

TEST(ExtensionTable, HoldsEveryBuiltinTagWithItsTypeAndNameOnce) {
  CXmlElementExtManager manager(nullptr);
  EXPECT_FALSE(manager.IsInitialised());
  ASSERT_EQ(CYM_OK, manager.Init());
  ASSERT_TRUE(manager.IsInitialised());
  for (const SExpectedRow& row : kExpected) {
    // The prototype stays with the manager and must not be deleted here, while the element from
    // FindStartHandler belongs to the caller, hence the unique_ptr below.
    CXmlElementExt* prototype = manager.GetPrototype(row.tag);
    ASSERT_NE(nullptr, prototype) << row.tag;
    EXPECT_EQ(row.type, prototype->GetType()) << row.tag;
    EXPECT_EQ(CYMString(row.name), prototype->GetElementName()) << row.tag;
    // A use is a fresh element of the prototype's class.
    std::unique_ptr<CXmlElement> use(manager.FindStartHandler(row.tag));
    ASSERT_NE(nullptr, use.get()) << row.tag;
    EXPECT_NE(prototype, use.get());
    EXPECT_EQ(row.type, use->GetType()) << row.tag;
    // typeid on a dereferenced polymorphic pointer gives the dynamic class, so this fails if a
    // clone comes out as a base class even when its type number is right.
    EXPECT_EQ(typeid(*prototype), typeid(*use)) << row.tag;
  }
  for (const char* tag : kBuiltins) {
    // The cast gives null for an element of another class, so the ASSERT checks both that the tag
    // is present and that a node serves it.
    auto* node = dynamic_cast<CXmlElementNode*>(manager.GetPrototype(tag));
    ASSERT_NE(nullptr, node) << tag;
    EXPECT_EQ(223, node->GetType());
    EXPECT_EQ(CYMString(tag), node->GetElementName());
  }
  // Whatever else the process registered comes on top of these 65.
  EXPECT_GE(manager.GetCount(), 65u);

  // Later parses leave the table as the first one made it.
  CXmlElementExt* before = manager.GetPrototype("active-thread");
  // Pointer and count are taken before the second Init(). An equal pointer afterwards shows that
  // the prototype was kept, where an equal count alone would also fit a table that was emptied and
  // refilled.
  const size_t count = manager.GetCount();
  EXPECT_EQ(CYM_OK, manager.Init());
  EXPECT_EQ(before, manager.GetPrototype("active-thread"));
  EXPECT_EQ(count, manager.GetCount());
  EXPECT_EQ(nullptr, manager.FindStartHandler("nosuchtag"));
  // "send" is in the table, so a null for "Send" shows that the lookup respects case.
  EXPECT_EQ(nullptr, manager.FindStartHandler("Send"));
}

// Walks the manager's own rows instead of kExpected, so a row that has no class behind it fails
// here even if nobody added it to the expectations above.
TEST(ExtensionTable, EveryRowAndEveryModuleBuiltinHasItsClass) {
  CXmlElementExtManager manager(nullptr);
  ASSERT_EQ(CYM_OK, manager.Init());
  size_t count = 0;
  const CXmlElementExtManager::SRow* rows = CXmlElementExtManager::Rows(count);
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    // Only the first row of a tag is compared. A later row with the same tag may carry another
    // type or name, which the element in the table would not match.
    if (!seen.insert(rows[i].tag).second) continue;  // a repeated row is refused
    std::unique_ptr<CXmlElement> element(manager.FindStartHandler(rows[i].tag));
    ASSERT_NE(nullptr, element.get()) << rows[i].tag;
    EXPECT_EQ(rows[i].type, element->GetType()) << rows[i].tag;
    EXPECT_EQ(rows[i].name, element->GetElementName()) << rows[i].tag;
  }
  // The same count variable is overwritten with the number of built-in tags, so the row count is
  // gone from here on.
  const char* const* builtins = CXmlElementExtManager::BuiltinTags(count);
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<CXmlElement> element(manager.FindStartHandler(builtins[i]));
    EXPECT_NE(nullptr, element.get()) << builtins[i];
  }
}

// AddHandler takes ownership whether it succeeds or not. The count runs 1 for the refused element,
// then 3 once the inner block has ended and both the use and the prototype of "my-tag" are gone. A
// caller that deleted a refused element itself would free it twice.
TEST(ExtensionTable, AddHandlerKeepsThePresentTagAndDestroysTheNewElement) {
  CRecordingElement::s_destroyed = 0;
  {
    CXmlElementExtManager manager(nullptr);
    ASSERT_EQ(CYM_OK, manager.Init());
    // Remembered before the refused call, so that the later comparison shows the old prototype
    // still in place.
    CXmlElementExt* send = manager.GetPrototype("send");
    EXPECT_EQ(CYM_ERROR_FAILURE, manager.AddHandler("send", new CRecordingElement));
    EXPECT_EQ(1, CRecordingElement::s_destroyed);
    EXPECT_EQ(send, manager.GetPrototype("send"));
    EXPECT_EQ(CYM_ERROR_FAILURE, manager.AddHandler("x", nullptr));

    EXPECT_EQ(CYM_OK, manager.AddHandler("my-tag", new CRecordingElement));
    // Declared after the manager, so it is destroyed before the manager and its prototypes are.
    std::unique_ptr<CXmlElement> use(manager.FindStartHandler("my-tag"));
    EXPECT_NE(nullptr, dynamic_cast<CRecordingElement*>(use.get()));
  }
  // The use and the prototype.
  EXPECT_EQ(3, CRecordingElement::s_destroyed);
}

TEST(ExtensionElement, TheParserCallbacksGiveOneMapAndCloneWithTheRawTexts) {
  CRecordingElement element;
  // Name and value alternate, and a null pointer ends the list. Four pairs with "a" given twice
  // make three entries: the later "2" replaces "1", and the empty "b" still counts, hence "a=2
  // n=3".
  const char* attributes[] = {"a", "1", "continue-on-error", "ok == 1", "a", "2", "b", "", nullptr};
  element.OnStartElement("my-tag", attributes, nullptr);
  element.OnCharacterData("one", 3, nullptr);
  // The length decides, not a terminating zero: of "twoXX" only the first three characters arrive.
  element.OnCharacterData("twoXX", 3, nullptr);
  element.OnEndElement("my-tag", nullptr);
  EXPECT_EQ((std::vector<std::string>{"start a=2 n=3", "text one", "text two", "end my-tag"}), element.m_events);
  EXPECT_EQ("ok == 1", element.GetContinueOnError());
  EXPECT_EQ("my-tag", element.get_tagname());

  // The clone must carry the continue-on-error text unevaluated, because it is an expression for
  // the time of the run, not of the parse.
  std::unique_ptr<CXmlElement> clone(element.Clone(false));
  auto* copy = dynamic_cast<CRecordingElement*>(clone.get());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ("ok == 1", copy->GetContinueOnError());
  EXPECT_EQ("2", copy->m_value);

  // An element without work of its own fails; without attributes there is
  // no continue-on-error text.
  CRecordingElement bare;
  // A list holding nothing but its end marker is the form for a tag without attributes.
  const char* none[] = {nullptr};
  bare.OnStartElement("t", none, nullptr);
  EXPECT_EQ("", bare.GetContinueOnError());
  CXmlElementExt base;
  EXPECT_EQ(ELEM_ELEMENT, base.GetType());
  EXPECT_EQ(CYM_ERROR_FAILURE, base.Execute(nullptr));
}

TEST(ExtensionHelpers, AnEmptyExpressionOrNoContextFailsAndChangesNothing) {
  // The recorder has to exist before the first call so that it catches the trace that call writes.
  CTraceRecorder trace;
  // Any value other than a likely default works here: 7 must survive the failed conversion.
  uint32_t number = 7;
  EXPECT_EQ(CYM_ERROR_FAILURE, CXmlElementExt::String2UInt32(nullptr, "", number));
  EXPECT_EQ(std::vector<std::string>{"CXmlElementExt::String2UInt32 id null"},
            trace.With("CXmlElementExt::String2UInt32"));
  EXPECT_EQ(7u, number);
  bool flag = true;
  EXPECT_EQ(CYM_ERROR_FAILURE, CXmlElementExt::String2Bool(nullptr, "true", flag));
  EXPECT_TRUE(flag);
  CDataTypeObject* object = nullptr;
  EXPECT_EQ(CYM_ERROR_FAILURE, CXmlElementExt::String2Object(nullptr, "o", object));
  // These helpers return no error code, so a missing context shows as an empty text, a null
  // pointer or 0.
  EXPECT_EQ("", CXmlElementExt::StringEvaluate(nullptr, "'a'"));
  EXPECT_EQ(nullptr, CXmlElementExt::GetParams(nullptr, "p"));
  EXPECT_EQ(0u, CXmlElementExt::GetCurrentSessionId(nullptr));
  EXPECT_EQ(0u, CXmlElementExt::GetCurrentClassObjectId(nullptr));
  CXmlElementExt element;
  EXPECT_EQ("", element.GetContent(nullptr));
  // This element never had a begin step, so it has no context in which to look up "o".
  EXPECT_EQ(CYM_ERROR_FAILURE, element.DetachFromObject("o"));
}

TEST(ElementRegister, KeepsTheFirstElementOfANameAndLeavesARefusedOneToItsCaller) {
  CXmlElementRegister reg;
  auto* first = new CCountedExecute;
  auto* second = new CCountedExecute;
  EXPECT_EQ(CYM_OK, reg.RegisterElementExecute("counted", first));
  // Unlike AddHandler on the manager, the register leaves a refused element with its caller. That
  // is why the same object can be offered again under an empty name and must be deleted by the
  // test afterwards.
  EXPECT_EQ(CYM_ERROR_FAILURE, reg.RegisterElementExecute("counted", second));
  EXPECT_EQ(CYM_ERROR_FAILURE, reg.RegisterElementExecute("other", nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, reg.RegisterElementExecute("", second));
  // Both instances are still alive after three refusals, so none of them destroyed its argument.
  EXPECT_EQ(2, CCountedExecute::s_live);
  delete second;
  CXmlElementNode* node = reg.FindElement("counted");
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(first, node->GetElementExecute());
  EXPECT_EQ(nullptr, reg.FindElement("Counted"));
  EXPECT_EQ(1u, reg.GetCount());

  // The copy an engine takes: new nodes over new module elements.
  std::vector<CXmlElementNode*> clones;
  // The callback receives each new node and owns it from then on; the register keeps only its
  // original.
  reg.CloneAll([&](const CYMString& name, CXmlElementNode* clone) {
    EXPECT_EQ("counted", name);
    clones.push_back(clone);
  });
  ASSERT_EQ(1u, clones.size());
  EXPECT_NE(node, clones[0]);
  EXPECT_NE(first, clones[0]->GetElementExecute());
  // One instance is the registered element and one sits in the clone. Deleting the cloned node
  // brings the number back to 1, so a node destroys the module element it holds.
  EXPECT_EQ(2, CCountedExecute::s_live);
  delete clones[0];
  EXPECT_EQ(1, CCountedExecute::s_live);
}

// Other tests static_cast the result of Instance() to CXmlElementRegister without a check; the
// dynamic_cast here is what backs that up.
TEST(ElementRegister, IsTheEnginesOwnRegister) {
  EXPECT_NE(nullptr, dynamic_cast<CXmlElementRegister*>(IXmlElementRegister::Instance()));
  EXPECT_EQ(IXmlElementRegister::Instance(), IXmlElementRegister::Instance());
}

}  // namespace extension_framework_test
