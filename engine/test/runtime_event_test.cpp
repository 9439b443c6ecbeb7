/*
 * Checks the XML event classes as plain values, without an engine: each event is built with a null
 * engine pointer, filled, and read back. The cases follow an event's fields and message blocks
 * through setting, copying, clearing and cloning, then turn to the SOAP event, which parses an
 * envelope into the same named parameters that the other events have set by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "runtime/XmlEvent.h"

using namespace markvm;

namespace {

// The block holds just the characters, without a terminating zero. The caller owns it until it
// hands the pointer to an event.
CYMMessageBlock* BlockOf(const char* text) {
  CYMMessageBlock* block = new CYMMessageBlock(strlen(text));
  block->Write(text, strlen(text));
  return block;
}

// Starts from "unset" so that an empty result proves GetParam wrote to the value. GetParam also
// reports CYM_OK for a name that is absent; HasValue is what tells absent from empty.
CYMString Param(CXmlEvent& event, const char* name) {
  CYMString value = "unset";
  EXPECT_EQ(CYM_OK, event.GetParam(name, value));
  return value;
}

}  // namespace

TEST(XmlEvent, AFreshEventAndItsFields) {
  CXmlEvent event(nullptr);
  uint64_t id = 0;
  EXPECT_EQ(CYM_OK, event.GetSessionID(id));
  // An event without a session reports the largest 64-bit value, not 0.
  EXPECT_EQ(static_cast<uint64_t>(-1), id);
  EXPECT_EQ("", event.GetName());
  EXPECT_EQ(0u, event.GetParams().GetCount());
  EXPECT_EQ("", Param(event, "xid"));
  EXPECT_FALSE(event.HasValue("xid"));
  EXPECT_EQ(OBJ_EVENT, event.GetObjType());
  EXPECT_EQ("event", event.GetTypeName());
  EXPECT_EQ(0, event.GetType());
  EXPECT_FALSE(event.IsDataType());

  event.SetName("net.data");
  event.SetParam("xid", "7");
  event.SetParam(CYMString("xid"), CYMString("8"));  // replaces
  event.SetParam("empty", "");
  EXPECT_EQ("8", Param(event, "xid"));
  EXPECT_TRUE(event.HasValue("empty"));
  EXPECT_EQ("net.data", event.GenerateTransaction());
  // Blocks: a copy of a caller's block, or a chain that passes to the event.
  CYMMessageBlock* mine = BlockOf("ab");
  // The reference overload copies, so the test still owns its block and destroys it before the
  // event is read. The pointer overload below takes the block over, and the test must not free
  // that one. Both append, which gives "abcd".
  event.AddMessageBlock(*mine);
  mine->DestroyChained();
  event.AddMessageBlock(BlockOf("cd"));
  event.AddPayloadMessageBlock(BlockOf("p"));
  EXPECT_EQ("abcd", event.GetMessageBlock()->FlattenChained());
  EXPECT_EQ("p", event.GetPayloadMessageBlock()->FlattenChained());
  XMLParams replacement;
  replacement.AddParam("only", "1");
  // Passing a whole parameter set replaces the old one instead of merging: xid and empty are gone
  // and the count is 1.
  event.SetParam(replacement);
  EXPECT_EQ(1u, event.GetParams().GetCount());
  EXPECT_EQ("", Param(event, "xid"));
}

TEST(XmlEvent, ACopyIsCompleteAndIndependentAndClearDropsTheRouting) {
  CXmlEvent event(nullptr);
  CValueObject classObject(nullptr, OBJ_CLASS, "class");
  int cookie = 0;
  event.SetName("e");
  event.SetSessionID(4);
  event.SetParam("a", "1");
  event.AddMessageBlock(BlockOf("data"));
  event.AddPayloadMessageBlock(BlockOf("pay"));
  event.SetClassObject(&classObject);
  event.SetCookie(&cookie);

  CXmlEvent copy(event);
  // Clearing the source before reading the copy shows that the copy has its own parameters and
  // blocks. The class object and cookie are copied as pointers, so the same addresses are
  // expected.
  event.Clear();
  uint64_t id = 0;
  copy.GetSessionID(id);
  EXPECT_EQ(4u, id);
  EXPECT_EQ("e", copy.GetName());
  EXPECT_EQ("1", Param(copy, "a"));
  EXPECT_EQ("data", copy.GetMessageBlock()->FlattenChained());
  EXPECT_EQ("pay", copy.GetPayloadMessageBlock()->FlattenChained());
  EXPECT_EQ(&classObject, copy.GetClassObject());
  EXPECT_EQ(&cookie, copy.GetCookie());
  EXPECT_EQ(0u, copy.GetObjectId());  // a new, unregistered value

  // A cleared (reissued) event is no class event and carries no cookie.
  EXPECT_EQ(nullptr, event.GetClassObject());
  EXPECT_EQ(nullptr, event.GetCookie());
  EXPECT_EQ(nullptr, event.GetMessageBlock());
  EXPECT_EQ(nullptr, event.GetPayloadMessageBlock());
  EXPECT_EQ(0u, event.GetParams().GetCount());
}

TEST(XmlEvent, MailAndSoapKinds) {
  CXmlMailEvent mail(nullptr, "mail.in");
  mail.SetParam("x", "1");
  EXPECT_EQ(8, mail.GetType());
  EXPECT_EQ("mail.in", mail.GetName());
  std::unique_ptr<CXmlMailEvent> mailClone(mail.Clone());
  EXPECT_EQ("mail.in", mailClone->GetName());
  // A mail clone keeps the name but not the parameters, unlike the SOAP clone below, which keeps
  // both.
  EXPECT_EQ(0u, mailClone->GetParams().GetCount());

  CXmlSoapEvent soap(nullptr);
  soap.SetName("s");
  soap.SetParam("k", "v");
  EXPECT_EQ(5, soap.GetType());
  std::unique_ptr<CXmlSoapEvent> soapClone(soap.Clone());
  EXPECT_EQ("s", soapClone->GetName());
  EXPECT_EQ("v", Param(*soapClone, "k"));
  CXmlSoapEvent other(nullptr);
  other = soap;  // assignment changes nothing
  EXPECT_EQ("", other.GetName());
  // Equality does not look at the name: these two compare equal although one is called "s" and the
  // other has none.
  EXPECT_TRUE(other == soap);
  EXPECT_FALSE(other != soap);
}

TEST(XmlSoapEvent, ParsesTheMessageIntoParameters) {
  CXmlSoapEvent event(nullptr);
  ASSERT_EQ(CYM_OK, event.ParseMsgToParams(
                   "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                   "<s:Header><FROM>alice</FROM></s:Header>"
                   "<s:Body><Join><Action>enter</Action><SSeq>3</SSeq><ConferenceID>c9</ConferenceID>"
                   "<Params>a = 1\n# a comment\nb\n = 3\n\tc\t=x= y \nb=2</Params></Join></s:Body>"
                   "</s:Envelope>"));
  EXPECT_EQ("alice", Param(event, "Header.FROM"));
  EXPECT_TRUE(event.HasValue("Header.TO"));  // no TO header: present and empty
  EXPECT_EQ("", Param(event, "Header.TO"));
  EXPECT_EQ("Join", Param(event, "Method"));
  EXPECT_EQ("enter", Param(event, "Action"));
  EXPECT_EQ("3", Param(event, "SSeq"));
  EXPECT_EQ("c9", Param(event, "ConferenceID"));
  // The Params element stays as an empty entry while its lines become parameters of their own. A
  // line splits at its first "=", and the name is trimmed but the value is not, so "\tc\t=x= y "
  // gives c = "x= y ".
  EXPECT_TRUE(event.HasValue("Params"));
  EXPECT_EQ("", Param(event, "Params"));
  EXPECT_EQ(" 1", Param(event, "a"));  // the value is not trimmed
  EXPECT_EQ("2", Param(event, "b"));   // a later line replaces
  EXPECT_EQ("x= y ", Param(event, "c"));
  EXPECT_FALSE(event.HasValue("# a comment"));
  EXPECT_FALSE(event.HasValue(""));
  // Two Header entries, Method, Action, SSeq, ConferenceID and Params make seven; a, b and c make
  // ten. The comment line and the line with an empty name add nothing.
  EXPECT_EQ(10u, event.GetParams().GetCount());

  CXmlSoapEvent bad(nullptr);
  EXPECT_NE(CYM_OK, bad.ParseMsgToParams("<Envelope><Body>"));
  EXPECT_EQ(0u, bad.GetParams().GetCount());
}

TEST(XmlSoapEvent, ParamsLinesOfAnyLengthAreReadWhole) {
  CXmlSoapEvent event(nullptr);
  std::string value(5000, 'v');
  // Feeds the text of a Params element straight to the line parser. The last line has no newline
  // and must still be read.
  event.parserSoapParames("long=" + value + "\nnext=1");
  EXPECT_EQ(value, Param(event, "long"));
  EXPECT_EQ("1", Param(event, "next"));
}
