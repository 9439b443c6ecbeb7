// The SSH and NETCONF elements and objects in a started engine, without
// peers: what each element gives when it cannot start, acts on an object
// of the other class or names no link, and who may answer a login.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/XmlAuthResponseElements.h"
#include "extension/XmlElementNode.h"
#include "extension/XmlSSHElements.h"
#include "markvm/DataTypeObject.h"
#include "markvm/IMarkVmManager.h"
#include "markvm/XmlContext.h"
#include "objects/NetconfClientObj.h"
#include "objects/SSHServerObj.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlSession.h"
#include "runtime_test_support.h"
#include "started_engine_test.h"
#include "testsupport.h"
#include "vm_test_support.h"

namespace objects_ssh_netconf_test {

using namespace markvm;
using runtime_test::Parsed;
using vm_test::CTraceRecorder;

namespace {

// A module-interface element in the node a page would wrap it in.
template <class T>
std::unique_ptr<CXmlElementNode> Node(std::vector<const char*> attributes) {
  std::unique_ptr<CXmlElementNode> node(new CXmlElementNode(new T));
  attributes.push_back(nullptr);
  node->OnStartElement("tag", attributes.data(), nullptr);
  return node;
}

// The default host key is made below the root.
class SshNetconfEngineTest : public runtime_test::CStartedEngineTest<zolm_test::TempRoot> {
 protected:
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    ASSERT_NO_FATAL_FAILURE(
        StartPage("<moxlang scope=\"application\"><object name=\"o\"/><object name=\"srv\"/>"
                  "<object name=\"nc\"/><object name=\"ncc\"/><object name=\"sc\"/>"
                  "<object name=\"empty\"/></moxlang>\n"));
  }
  CDataTypeBase* Held(const char* name) {
    CDataTypeBase* found = nullptr;
    if (Context()->GetDataType(name, &found) != CYM_OK) return nullptr;
    auto* holder = AsKind<CDataTypeObject>(found, OBJ_OBJECT);
    return holder ? holder->get_dataobject() : nullptr;
  }
};

}  // namespace

// Starts that fail leave the variable as it was: an empty listen or server
// text of the SSH elements creates nothing, a listen on a port in use
// passes the library's code on. The call-home connector succeeds whatever
// comes of its call.
TEST_F(SshNetconfEngineTest, StartsThatFailLeaveTheVariable) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port;
  const std::string listen = "'127.0.0.1:" + std::to_string(port.Port()) + "'";
  OnEngine([&] {
    CXmlContext* context = Context();
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlSSHServer>({"object", "o", "listen", "''"})->Execute(context));
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed<CXmlSSHClient>({"object", "o", "server", "''"})->Execute(context));
    EXPECT_NE(CYM_OK, Parsed<CXmlSSHServer>({"object", "'o'", "listen", listen.c_str()})->Execute(context));
    EXPECT_EQ(nullptr, Held("o"));

    EXPECT_EQ(CYM_OK, Parsed<CXmlSSHServer>({"object", "srv", "listen", listen.c_str()})->Execute(context));
    ASSERT_NE(nullptr, Held("srv"));
    EXPECT_EQ(OBJ_SSH_SERVER, Held("srv")->GetObjType());
    // The same port once more: moxssh2's "address in use", unchanged.
    EXPECT_EQ(CYM_ERROR_NETWORK_SOCKET_ERROR,
              Parsed<CXmlSSHServer>({"object", "o", "listen", listen.c_str()})->Execute(context));
    EXPECT_EQ(CYM_ERROR_FAILURE,
              Parsed<CXmlNetconfServer>({"object", "o", "listen", listen.c_str()})->Execute(context));
    EXPECT_EQ(nullptr, Held("o"));

    EXPECT_EQ(CYM_OK, Parsed<CXmlNetconfCallHomeClient>({"object", "nc", "listen", "'127.0.0.1:1'"})->Execute(context));
    auto* callHome = dynamic_cast<CNetconfClientObj*>(Held("nc"));
    ASSERT_NE(nullptr, callHome);
    EXPECT_EQ("StartClientCallHome", callHome->GetStartMethod());
  });
  EXPECT_NE(std::string::npos, m_capture->Text().find("CSSHServerObj::StartServer 127.0.0.1\n"));
}

// The call-home acceptor runs at its begin step, and its failure ends the
// flow there whatever "continue-on-error" says.
TEST_F(SshNetconfEngineTest, TheCallHomeAcceptorFailsAtItsBeginStep) {
  if (zolm_test::RerunInFreshProcess()) return;
  CTraceRecorder trace;
  OnEngine([&] {
    auto element = Parsed<CXmlNetconfCallHomeServer>({"object", "s", "continue-on-error", "true"});
    EXPECT_EQ(CYM_ERROR_FAILURE, element->ExecBegin(Context()));
  });
  EXPECT_EQ(1u, trace.With("netconf-callhome-acceptor xml element exec error").size());
}

// Each element acts only on its own class; the disconnects answer 0 for
// an id that names no link; a send on no link, with a text that is no
// number as the id, or with neither text nor block fails. Only the
// endpoints that run the SSH server answer logins: a connector object has
// nobody to answer ("errno no aserer").
TEST_F(SshNetconfEngineTest, ElementsOnTheWrongObjectOrNoLink) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::LoopbackPort port;
  const std::string listen = "'127.0.0.1:" + std::to_string(port.Port()) + "'";
  OnEngine([&] {
    CXmlContext* context = Context();
    ASSERT_EQ(CYM_OK, Parsed<CXmlSSHServer>({"object", "srv", "listen", listen.c_str()})->Execute(context));
    ASSERT_EQ(CYM_OK, Parsed<CXmlNetconfCallHomeClient>({"object", "nc", "listen", "'127.0.0.1:1'"})->Execute(context));
    ASSERT_EQ(CYM_OK, Parsed<CXmlNetconfClient>({"object", "ncc", "server", "'127.0.0.1:1'"})->Execute(context));
    ASSERT_EQ(CYM_OK, Parsed<CXmlSSHClient>({"object", "sc", "server", "'127.0.0.1:1'"})->Execute(context));

    struct SCase {
      const char* what;
      std::unique_ptr<CXmlElementExt> element;
      int result;
    };
    std::vector<SCase> cases;
    cases.push_back({"netconf-send, id not a number",
                     Parsed<CXmlNetconfSend>({"object", "nc", "transport-id", "'abc'", "content", "'x'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"netconf-send on SSH", Parsed<CXmlNetconfSend>({"object", "srv", "transport-id", "'1'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"netconf-send on nothing", Parsed<CXmlNetconfSend>({"object", "empty"}), CYM_ERROR_FAILURE});
    cases.push_back({"ssh-disconnect on NETCONF", Node<CXmlSSHDisconnect>({"object", "nc", "transport-id", "'1'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"ssh-send on NETCONF", Node<CXmlSSHSend>({"object", "nc", "content", "'x'"}), CYM_ERROR_FAILURE});
    cases.push_back({"ssh-auth-response on NETCONF", Node<CXmlSSHAuthResponse>({"object", "nc", "result", "'0'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"netconf-disconnect on SSH", Node<CXmlNetconfDisconnect>({"object", "srv"}), CYM_ERROR_FAILURE});
    cases.push_back({"netconf-auth-response on SSH", Node<CXmlNetconfAuthResponse>({"object", "srv"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"netconf-disconnect, no such link",
                     Node<CXmlNetconfDisconnect>({"object", "nc", "transport-id", "'5'"}), CYM_OK});
    cases.push_back({"ssh-disconnect, no such link", Node<CXmlSSHDisconnect>({"object", "srv", "transport-id", "'5'"}),
                     CYM_OK});
    cases.push_back({"ssh-disconnect on nothing", Node<CXmlSSHDisconnect>({"object", "empty"}), CYM_ERROR_FAILURE});
    cases.push_back({"ssh-send, no such link", Node<CXmlSSHSend>({"object", "srv", "transport-id", "'5'", "content",
                                                                  "'x'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"ssh-send, id not a number",
                     Node<CXmlSSHSend>({"object", "srv", "transport-id", "'abc'", "content", "'x'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"ssh-send, neither text nor block", Node<CXmlSSHSend>({"object", "srv", "transport-id", "'1'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"ssh-send, a block variable that is not one",
                     Node<CXmlSSHSend>({"object", "srv", "transport-id", "'1'", "msgblock", "'empty'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"ssh-auth-response on a connector",
                     Node<CXmlSSHAuthResponse>({"object", "sc", "channelid", "'127.0.0.1:2'", "result", "'0'"}),
                     CYM_ERROR_FAILURE});
    cases.push_back({"netconf-auth-response on a connector",
                     Node<CXmlNetconfAuthResponse>({"object", "ncc", "channelid", "'127.0.0.1:2'", "result", "'0'"}),
                     CYM_ERROR_FAILURE});
    // A login nobody waits for: the acceptor's own answer.
    cases.push_back({"ssh-auth-response, no pending login",
                     Node<CXmlSSHAuthResponse>({"object", "srv", "channelid", "'127.0.0.1:2'", "result", "'0'"}),
                     CYM_OK});
    for (SCase& c : cases) EXPECT_EQ(c.result, c.element->Execute(context)) << c.what;
  });
  const std::string out = m_capture->Text();
  size_t count = 0;
  for (size_t at = out.find("errno no aserer\n"); at != std::string::npos; at = out.find("errno no aserer\n", at + 1)) {
    ++count;
  }
  EXPECT_EQ(2u, count) << out;
  EXPECT_NE(std::string::npos, out.find("CXmlNetconfClient::Execute, ncc\n"));
}

// On a thread without an event queue moxssh2 makes no endpoint: the
// server's start fails instead of giving an object that never reports
// anything, and so does a connect.
TEST(SshObject, NoEndpointFailsTheStart) {
  long listen = CYM_OK, connect = CYM_OK;
  std::thread([&] {
    CSSHServerObj object(nullptr, "c", "d", "r", "a", 0, 0);
    listen = object.StartServer(CYMInetAddr("127.0.0.1:1"), nullptr);
    connect = object.StartConnect(CYMInetAddr("127.0.0.1:1"), "u", "p", "", false, "", false);
  }).join();
  EXPECT_EQ(CYM_ERROR_FAILURE, listen);
  EXPECT_EQ(CYM_ERROR_FAILURE, connect);
}

}  // namespace objects_ssh_netconf_test
