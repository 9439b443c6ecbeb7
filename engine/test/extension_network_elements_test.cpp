// The network elements on their own and in a started engine whose process
// has no network thread: their usage lines and copies, the results of
// "release-object", "send" and "disconnect" on variables without a network
// object, and what each carrier's start gives when its library makes no
// acceptor or connector.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "extension/XmlCarrierElements.h"
#include "extension/XmlNetworkElements.h"
#include "markvm/DataTypeObject.h"
#include "markvm/IMarkVmManager.h"
#include "markvm/XmlContext.h"
#include "objects/CarrierServerObjs.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlSession.h"
#include "runtime_test_support.h"
#include "started_engine_test.h"
#include "testsupport.h"
#include "vm_test_support.h"

namespace extension_network_elements_test {

using namespace markvm;
using runtime_test::Parsed;
using vm_test::CTraceRecorder;

namespace {

// The element is owned, while name and help are borrowed pointers to literals or to strings held
// elsewhere, so whatever they point into has to stay unchanged until the checks are done. The
// unique_ptr makes a case move-only, which is why cases are pushed one at a time as temporaries: a
// braced initializer list would have to copy them.
struct SHelpCase {
  std::unique_ptr<CXmlElementExt> element;
  int type;
  const char* name;
  const char* help;
};

}  // namespace

// Builds one table with an instance of each element, its type number, its tag and its usage line,
// then checks all of them in a single loop. The type numbers keep a fixed distance: each connector
// is its acceptor minus 9, as in 207 and 198 for TCP or 212 and 203 for SCTP.
TEST(NetworkElements, UsageLinesTypesAndNames) {
  std::vector<SHelpCase> cases;
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlTCPServer), 207, "tcp-acceptor",
                   "<tcp-acceptor    object=\"objectparam\"    listen=\"local:port\"    connected-event=\"connectevent\""
                   "    disconnected-event=\"disconnectevent\"    data-event=\"inputevent\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlTCPClient), 198, "tcp-connector",
                   "<tcp-connector    object=\"objectparam\"    bind=\"local:port\"    server=\"peer:port\""
                   "    connected-event=\"connectevent\"    disconnected-event=\"disconnectevent\""
                   "    data-event=\"inputevent\" />"});
  // The sample value of data-event is "dataevent" here and "inputevent" in the TCP line. The usage
  // line is compared as a whole, so sample values and spacing count as much as the attribute
  // names.
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlUDPServer), 208, "udp-acceptor",
                   "<udp-acceptor    object=\"objectparam\"    listen=\"local:port\"    connected-event=\"connectevent\""
                   "    disconnected-event=\"disconnectevent\"    data-event=\"dataevent\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlUDPClient), 199, "udp-connector",
                   "<udp-connector    object=\"objectparam\"    bind=\"local:port\"    server=\"peer:port\""
                   "    connected-event=\"connectevent\"    disconnected-event=\"disconnectevent\""
                   "    data-event=\"inputevent\" />"});
  // The two ipc lines put one space between attributes where the other elements put four, so they
  // cannot be built from the shared pieces further down.
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlIPCServer), 205, "ipc-acceptor",
                   "<ipc-acceptor object=\"context.contextobject\" listen=\"context.path\""
                   " connected-event=\"context.connect\" disconnected-event=\"context.disconnect\""
                   " data-event=\"context.dataevent\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlIPCClient), 196, "ipc-connector",
                   "<ipc-connector server=\"context.path\" connected-event=\"context.connect\""
                   " disconnected-event=\"context.disconnect\" data-event=\"context.dataevent\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlShmIPCServer), 206, "shmipc-acceptor",
                   "<shmipc-acceptor    object=\"context.object\"    local_jno=\"context.jno\""
                   "    local_serviceno=\"context.serviceno\"    connected-event=\"context.connect\""
                   "    disconnected-event=\"context.disconnect\"    data-event=\"context.dataevent\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlShmIPCClient), 197, "shmipc-connector",
                   "<shmipc-connector    object=\"context.object\"    peer_jno=\"context.jno\""
                   "    peer_serviceno=\"context.serviceno\"    local_jno=\"context.jno\""
                   "    local_serviceno=\"context.serviceno\"    connected-event=\"context.connect\""
                   "    disconnected-event=\"context.disconnect\"    data-event=\"context.dataevent\" />"});
  // The attribute part shared by the TCP, SSL and VTCP acceptors. It begins with its own four
  // spaces and leaves the tag open, so that a caller can add either the certificate attributes or
  // just the closing " />".
  const std::string tcpAcceptor = "    object=\"objectparam\"    listen=\"local:port\"    connected-event=\"connectevent\""
                                  "    disconnected-event=\"disconnectevent\"    data-event=\"inputevent\"";
  const std::string tcpConnector = "    object=\"objectparam\"    bind=\"local:port\"    server=\"peer:port\""
                                   "    connected-event=\"connectevent\"    disconnected-event=\"disconnectevent\""
                                   "    data-event=\"inputevent\"";
  // Unlike the two attribute parts above, this piece closes the tag, so it has to come last in a
  // concatenation.
  const std::string files = "    certfile=\"certfile\"    keyfile=\"keyfile\" />";
  const std::string sctpEvents = "    connected-event=\"context.connect\"    disconnected-event=\"context.disconnect\""
                                 "    data-event=\"context.dataevent\" />";
  // These lines are put together at run time, and the cases keep only c_str() pointers into them.
  // The vector is const and lives in the same scope as the loop, which keeps those pointers valid
  // while they are read; adding to it after the first case was pushed could move the strings and
  // leave the pointers dangling.
  const std::vector<std::string> texts = {"<ssltcp-acceptor" + tcpAcceptor + files,
                                          "<ssltcp-connector" + tcpConnector + files,
                                          "<ssludp-acceptor" + tcpAcceptor + files,
                                          "<ssludp-connector" + tcpConnector + files,
                                          "<vtcp-acceptor" + tcpAcceptor + " />",
                                          "<vtcp-connector" + tcpConnector + " />",
                                          "<sctp-acceptor    listen=\"10.1.1.1:600\"    local-port=\"4600\"" + sctpEvents,
                                          "<sctp-connector    server=\"10.1.1.1:600\"    bind=\"10.1.1.1:222\""
                                          "    local-port=\"4444\"    peer-port=\"5555\"" + sctpEvents};
  // The index ties a case to its line by position alone: even entries are acceptors and odd ones
  // connectors, in the order SSL over TCP, SSL over UDP, VTCP, SCTP. Inserting a text means
  // renumbering the cases after it.
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlSSLTCPServer), 209, "ssltcp-acceptor", texts[0].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlSSLTCPClient), 200, "ssltcp-connector", texts[1].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlSSLUDPServer), 210, "ssludp-acceptor", texts[2].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlSSLUDPClient), 201, "ssludp-connector", texts[3].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlVTCPServer), 211, "vtcp-acceptor", texts[4].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlVTCPClient), 202, "vtcp-connector", texts[5].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlSCTPServer), 212, "sctp-acceptor", texts[6].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlSCTPClient), 203, "sctp-connector", texts[7].c_str()});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlDelivery), 216, "send",
                   "<send    object=\"context.object\"    transport-id=\"context.transportid\""
                   "    msgblock=\"context.msgblock\"    content=\"context.content\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlDisconnect), 214, "disconnect",
                   "<disconnect    object=\"context.transportobject\"    transport-id=\"context.transportid\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlReleaseObject), 215, "release-object",
                   "<release-object    object=\"context.transportobject\" />"});
  cases.push_back({std::unique_ptr<CXmlElementExt>(new CXmlGetTransport), 217, "get-transport",
                   "<get-transport    object=\"context.object\"    transport-object=\"context.objecttransport\""
                   "    transport-id=\"context.transportid\" />"});
  for (const SHelpCase& c : cases) {
    EXPECT_EQ(c.help, c.element->GetHelp()) << c.name;
    EXPECT_EQ(c.type, c.element->GetType()) << c.name;
    EXPECT_EQ(CYMString(c.name), c.element->GetElementName());
    // A new stream for each element, so that output from one cannot show up as a failure of the
    // next.
    std::ostringstream dump;
    c.element->Dump(2, dump);
    // None of these elements writes anything of its own when dumped.
    EXPECT_EQ("", dump.str()) << c.name;
  }
}

// A copy keeps every attribute text and "continue-on-error"; the texts are
// matched by exact name.
TEST(NetworkElements, ACopyKeepsEveryText) {
  // Parsed takes names and values in turn. "Content" differs from "content" only in case and comes
  // last, so it is there as a name that must not be taken for the real attribute.
  auto send = Parsed<CXmlDelivery>({"object", "o", "msgblock", "m", "transport-id", "t", "content", "c",
                                    "continue-on-error", "true", "Content", "x"});
  // Clone hands back a raw pointer that the caller owns, here through the unique_ptr.
  std::unique_ptr<CXmlElement> copy(send->Clone(false));
  // The cast checks that the copy has the same concrete type and not just a common base, and it
  // gives access to the type's own comparison.
  auto* sent = dynamic_cast<CXmlDelivery*>(copy.get());
  ASSERT_NE(nullptr, sent);
  EXPECT_TRUE(*send == *sent);
  EXPECT_EQ("true", sent->GetContinueOnError());
  // The counterpart to the equality above: an element with fewer texts must compare unequal.
  // Without it, a comparison that returned true for everything would pass this test.
  EXPECT_FALSE(*send == *Parsed<CXmlDelivery>({"object", "o", "msgblock", "m", "transport-id", "t"}));

  auto get = Parsed<CXmlGetTransport>({"object", "o", "transport-object", "to", "transport-id", "t"});
  std::unique_ptr<CXmlElement> getCopy(get->Clone(false));
  EXPECT_TRUE(*get == *dynamic_cast<CXmlGetTransport*>(getCopy.get()));
  auto disconnect = Parsed<CXmlDisconnect>({"object", "o", "transport-id", "t"});
  std::unique_ptr<CXmlElement> disconnectCopy(disconnect->Clone(false));
  EXPECT_TRUE(*disconnect == *dynamic_cast<CXmlDisconnect*>(disconnectCopy.get()));
  auto release = Parsed<CXmlReleaseObject>({"object", "o"});
  std::unique_ptr<CXmlElement> releaseCopy(release->Clone(false));
  EXPECT_TRUE(*release == *dynamic_cast<CXmlReleaseObject*>(releaseCopy.get()));

  auto acceptor = Parsed<CXmlTCPServer>({"object", "thisclass.o", "continue-on-error", "1 == 1"});
  // The acceptor is cloned with the other argument value and checked through its getters instead
  // of a comparison. "1 == 1" must come back as written, which shows that the copy carries the
  // expression text and not its result.
  std::unique_ptr<CXmlElement> acceptorCopy(acceptor->Clone(true));
  auto* copied = dynamic_cast<CXmlTCPServer*>(acceptorCopy.get());
  ASSERT_NE(nullptr, copied);
  EXPECT_EQ("thisclass.o", copied->GetObjectText());
  EXPECT_EQ("1 == 1", copied->GetContinueOnError());
}

namespace {

// A started engine over a page that declares the variables the cases
// name, in a process whose connection managers have no network thread:
// the carrier libraries make no acceptor or connector.
class NetworkElementEngineTest : public runtime_test::CStartedEngineTest<zolm_test::TempDir> {
 protected:
  // When RerunInFreshProcess returns true no engine is started here. Returning from SetUp does not
  // stop googletest from running the test body, so every test of this fixture has to repeat the
  // check before it touches the context.
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // A fatal failure inside StartPage would otherwise only leave that function; the macro passes
    // it on, SetUp ends, and googletest then skips the body. The page gives two object variables
    // without a value and one string, the wrong kind for these elements.
    ASSERT_NO_FATAL_FAILURE(
        StartPage("<moxlang scope=\"application\"><object name=\"o\"/><object name=\"empty\"/>"
                  "<string name=\"s\" value=\"'text'\"/></moxlang>\n"));
  }
  // Gives null when the name is not found, so a caller has to check the result before using it.
  CDataTypeObject* Variable(const char* name) {
    CDataTypeBase* found = nullptr;
    if (Context()->GetDataType(name, &found) != CYM_OK) return nullptr;
    return AsKind<CDataTypeObject>(found, OBJ_OBJECT);
  }
};

}  // namespace

// Runs the statements against a missing name, a missing attribute, a variable of the wrong kind
// and an empty object variable, and tells the cases apart by result code.
TEST_F(NetworkElementEngineTest, ReleaseSendAndDisconnectOnVariablesWithoutANetworkObject) {
  if (zolm_test::RerunInFreshProcess()) return;
  // Created before the statements run, so that their trace lines are recorded and can be counted
  // afterwards.
  CTraceRecorder trace;
  OnEngine([&] {
    CXmlContext* context = Context();
    // An unknown name has its own result code; a missing "object" attribute and a variable that is
    // not an object both give the general failure below.
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, Parsed<CXmlReleaseObject>({"object", "nosuch"})->Execute(context));
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlReleaseObject>({})->Execute(context));
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlReleaseObject>({"object", "s"})->Execute(context));
    // Never evaluated: a text that would give the variable is no name.
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, Parsed<CXmlReleaseObject>({"object", "'o'"})->Execute(context));
    // Releasing an empty variable succeeds, and the same element runs twice to show that a release
    // can be repeated.
    auto release = Parsed<CXmlReleaseObject>({"object", "empty"});
    EXPECT_EQ(CYM_OK, release->Execute(context));
    EXPECT_EQ(CYM_OK, release->Execute(context));

    // The content is a valid quoted expression, so the failure comes from the variable and not
    // from the data to send.
    auto send = Parsed<CXmlDelivery>({"object", "empty", "content", "'x'"});
    EXPECT_EQ(CYM_ERROR_FAILURE, send->Execute(context));
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlDelivery>({"object", "s", "content", "'x'"})->Execute(context));
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlDisconnect>({"object", "empty"})->Execute(context));
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlDisconnect>({"object", "s"})->Execute(context));
    // The target "o" is a declared object variable, which leaves the empty source as the reason
    // for the failure.
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlGetTransport>({"object", "empty", "transport-object", "o"})->Execute(context));
  });
  // Three statements above use "empty" as their object and two use "s", yet the line is expected
  // once for each name. So only one of the statements on each variable writes this text, and
  // another execution added above could change the count.
  EXPECT_EQ(1u, trace.With("no pacceptor and connector obj=empty").size());
  EXPECT_EQ(1u, trace.With("no pacceptor and connector obj=s").size());
}

// Without an acceptor TCP and shared-memory IPC fail their start, UDP and
// local IPC answer 0; every connect without a connector fails, so the
// script never waits for an attempt that did not start. A failed start
// leaves the variable as it was.
TEST_F(NetworkElementEngineTest, StartsWithoutTheLibrarysObjects) {
  // SetUp returned early in this case too, so there is no engine to run on.
  if (zolm_test::RerunInFreshProcess()) return;
  struct SCase {
    std::unique_ptr<CXmlElementExt> element;
    int result;
  };
  const char* const events[] = {"connected-event", "'c'", "disconnected-event", "'d'", "data-event", "'r'"};
  // Takes the list by value and extends its own copy with the three event pairs: four entries for
  // "object" and "listen" become ten, or five name and value pairs. The capture by reference keeps
  // events an array, which std::begin and std::end need.
  auto with = [&](std::vector<const char*> attributes) {
    attributes.insert(attributes.end(), std::begin(events), std::end(events));
    return attributes;
  };
  std::vector<SCase> cases;
  // The inner quotes make the address a string expression of the script, whereas "object" holds a
  // bare variable name.
  cases.push_back({Parsed<CXmlTCPServer>(with({"object", "o", "listen", "'127.0.0.1:1'"})), CYM_ERROR_FAILURE});
  cases.push_back({Parsed<CXmlTCPClient>(with({"object", "o", "server", "'127.0.0.1:1'"})), CYM_ERROR_FAILURE});
  cases.push_back({Parsed<CXmlUDPServer>(with({"object", "o", "listen", "'127.0.0.1:1'"})), CYM_OK});
  cases.push_back({Parsed<CXmlUDPClient>(with({"object", "o", "server", "'127.0.0.1:1'"})), CYM_ERROR_FAILURE});
  // CYM_OK does not mean that something listens on the path, since no acceptor is made in this
  // process; the loop checks what the variable holds instead.
  cases.push_back({Parsed<CXmlIPCServer>(with({"object", "o", "listen", "'/nonexistent/x'"})), CYM_OK});
  cases.push_back({Parsed<CXmlIPCClient>(with({"object", "o", "server", "'/nonexistent/x'"})), CYM_ERROR_FAILURE});
  cases.push_back(
      {Parsed<CXmlShmIPCServer>(with({"object", "o", "local_jno", "'1'", "local_serviceno", "'2'"})), CYM_ERROR_FAILURE});
  cases.push_back(
      {Parsed<CXmlShmIPCClient>(with({"object", "o", "peer_jno", "'1'", "peer_serviceno", "'2'"})), CYM_ERROR_FAILURE});
  OnEngine([&] {
    // ASSERT_NE leaves only the lambda when it fails, which is enough here because nothing follows
    // OnEngine.
    CDataTypeObject* o = Variable("o");
    ASSERT_NE(nullptr, o);
    for (SCase& c : cases) {
      // Read anew for each case because all eight share the variable "o". After the UDP acceptor
      // has put its object there, the failed UDP connector must leave that same object in place,
      // not an empty variable.
      CDataTypeBase* before = o->get_dataobject();
      EXPECT_EQ(c.result, c.element->Execute(Context())) << c.element->GetElementName();
      if (c.result != CYM_OK) {
        EXPECT_EQ(before, o->get_dataobject()) << c.element->GetElementName();
      } else {
        // Asserted and not merely expected, because the next line calls a method on the object.
        ASSERT_NE(nullptr, o->get_dataobject()) << c.element->GetElementName();
        EXPECT_TRUE(o->get_dataobject()->IsServerNetwork());
      }
    }
  });
}

}  // namespace extension_network_elements_test
