/*
 * Checks the SOAP reader on literal messages: what it picks out of a good envelope, how it decodes
 * character data, and what it refuses. Each good message is read first and then queried through
 * the getters, where an absent name gives an empty string. The refusal cases also check that a
 * failed read clears the results of an earlier good one.
 */
#include <gtest/gtest.h>

#include "soapreader/XmlSoapMsg.h"

TEST(XmlSoapMsg, ReadsHeadersMethodAndParametersByLocalName) {
  XmlSoapMsg msg;
  ASSERT_EQ(0, msg.deserialize(
                   "<?xml version=\"1.0\"?>"
                   "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:z=\"urn:z\">"
                   "<s:Header><z:FROM>alice</z:FROM><TO>bob</TO></s:Header>"
                   "<s:Body><z:Invite><z:Action>join</z:Action><SSeq>7</SSeq>"
                   "<Params>a = 1\nb</Params><Nested>x<inner>y</inner>z</Nested></z:Invite>"
                   "<Second><Action>other</Action></Second></s:Body></s:Envelope>"));
  EXPECT_EQ("alice", msg.GetHeaderBlock("FROM"));
  EXPECT_EQ("bob", msg.GetHeaderBlock("TO"));
  EXPECT_EQ("", msg.GetHeaderBlock("CC"));
  EXPECT_EQ("Invite", msg.GetMethod());
  EXPECT_EQ("join", msg.GetParameter("Action"));  // the first Body child's, not the second's
  EXPECT_EQ("7", msg.GetParameter("SSeq"));
  EXPECT_EQ("a = 1\nb", msg.GetParameter("Params"));
  EXPECT_EQ("xz", msg.GetParameter("Nested"));  // own text only
  EXPECT_EQ("", msg.GetParameter("ConferenceID"));
}

TEST(XmlSoapMsg, EntitiesAreDecodedAndAnEmptyBodyHasNoMethod) {
  XmlSoapMsg msg;
  ASSERT_EQ(0, msg.deserialize("<Envelope><Body/></Envelope>"));
  // Body sits at depth 2 and the method is taken at depth 3, so nothing sets it here.
  EXPECT_EQ("", msg.GetMethod());
  ASSERT_EQ(0, msg.deserialize("<Envelope><Body><M><P>1 &lt; 2 &amp;&#x41;</P></M></Body></Envelope>"));
  EXPECT_EQ("M", msg.GetMethod());
  EXPECT_EQ("1 < 2 &A", msg.GetParameter("P"));
}

TEST(XmlSoapMsg, RefusesWhatIsNoSoapEnvelope) {
  // The last two are refused by the reader's own rules, a root that is not Envelope and a document
  // type declaration; the others fail in the XML parser.
  const char* bad[] = {
      "",
      "not xml",
      "<Envelope><Body></Envelope>",
      "<Other><Body><M/></Body></Other>",
      "<!DOCTYPE Envelope [<!ENTITY e \"x\">]><Envelope><Body><M><P>&e;</P></M></Body></Envelope>",
  };
  for (const char* text : bad) {
    XmlSoapMsg msg;
    EXPECT_NE(0, msg.deserialize(text)) << text;
  }
  // A failed read leaves nothing of an earlier one.
  XmlSoapMsg msg;
  ASSERT_EQ(0, msg.deserialize("<Envelope><Header><TO>x</TO></Header><Body><M/></Body></Envelope>"));
  // The root name passes, so the failure comes only at the end of the input, where the element is
  // still open.
  EXPECT_NE(0, msg.deserialize("<Envelope>"));
  EXPECT_EQ("", msg.GetHeaderBlock("TO"));
  EXPECT_EQ("", msg.GetMethod());
}
