/*
 * Runs a row of service processes on loopback addresses, links neighbours by cluster channels and
 * attaches test processes over IPC. One attempt at starting writes the files of every node,
 * launches the services, waits for the deployment line in each output and only then attaches a
 * process to each node. Ports are kept in the nodes and written into the files at both ends of a
 * channel, so they must be picked before any root is laid out. The free functions at the end build
 * message bodies and packets at fixed offsets and send them through an attached process.
 */
#include "service_chain.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ZOLMNodeAddress.h"
#include "ZOLMUtils.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"

namespace zolm_service_test {

std::string ChainZone(int n) { return "0.0." + std::to_string(n) + ".0"; }

namespace {

// The far end of one channel entry. Chain neighbours and outer peers are both turned into this, so
// LayOut treats them alike.
struct ChainPeer {
  int n;
  std::string ip;
  uint16_t clusterPort;
};

// Also sets node.ipcPath, which AddProcess connects to later. A repeated attempt calls this again
// on the same root with newly picked ports.
bool LayOut(ChainNode& node, const std::vector<ChainPeer>& peers) {
  const std::string& root = node.root.path();
  node.ipcPath = root + "/system/app.sock";
  if (!WriteNodeCertificate(root)) return false;
  zolm_test::WriteFile(root + "/conf/zolmservice.cfg",
                       "[WebServer]\nserver_port = 0\n"
                       "[CLI]\ntelnetip = 127.0.0.1\nidlesecond = 0\ntelnetport = " +
                           std::to_string(node.telnetPort) +
                           "\nsshport = 0\n"
                           "[MoxLang]\nDefaultPage = service.mlang\n"
                           "[zolmservice]\nnodekeepalivefails = 1\nnodekeepaliveinterval = 1000\n"
                           "nodecheckinterval = 1000\n"
                           "[ZOLMService]\nZOLMDiscoveryEnable = false\nNodeId = " +
                           std::to_string(node.n) + "\nControlPort = " + std::to_string(node.controlPort) + "\n" +
                           node.extraConfig);
  // Must come before the writes below: it fills several of the same files with empty lists, and
  // run later it would wipe the node's servers, channels and account.
  WriteDeployFiles(root);
  zolm_test::WriteFile(root + "/conf/apps.json", "{\"apps\": []}\n");
  zolm_test::WriteFile(root + "/conf/appserver.json",
                       "{\"appservers\": [{\"type\": \"ipc\", \"zone\": \"" + ChainZone(node.n) +
                           "\", \"ipcpath\": \"" + node.ipcPath + "\"}]}\n");
  zolm_test::WriteFile(root + "/conf/zolm_dataserver.json",
                       "{\"dataserver\": [{\"zone\": \"" + ChainZone(node.n) + "\", \"listen_ipaddr\": \"" + node.ip +
                           ":" + std::to_string(node.dataPort) + "\", \"public_ipaddr\": \"\"}]}\n");
  zolm_test::WriteFile(root + "/conf/cluster_server.json",
                       "{\"servers\": [{\"listen\": \"" + node.ip + ":" + std::to_string(node.clusterPort) +
                           "\", \"zone\": \"" + ChainZone(node.n) + "\", \"hostname\": \"node" +
                           std::to_string(node.n) + "\", \"type\": \"ppp\", \"authtype\": \"chap\"}]}\n");
  // The channels name the account whose password they present.
  std::string channels = "{\"peers\": [";
  for (const ChainPeer& peer : peers) {
    // The text ends in '}' only once an entry has been added, as it starts out ending in '['. So
    // the comma goes between entries and never before the first.
    if (channels.back() == '}') channels += ", ";
    channels += "{\"peer_inetaddr\": \"" + peer.ip + ":" + std::to_string(peer.clusterPort) +
                "\", \"local_inetaddr\": \"" + node.ip + ":" + std::to_string(node.clusterPort) +
                "\", \"local_zone\": \"" + ChainZone(node.n) + "\", \"peer_zone\": \"" + ChainZone(peer.n) +
                "\", \"type\": \"tcp\", \"peer_username\": \"node\", \"peer_account\": \"node\", \"auth_type\": "
                "\"chap\"}";
  }
  zolm_test::WriteFile(root + "/conf/cluster_channel.json", channels + "]}\n");
  const std::string users = root + "/conf/users.json";
  zolm_test::WriteFile(users, "{\"users\": [{\"username\": \"node\", \"password\": \"cluster-secret\"}]}\n");
  chmod(users.c_str(), 0600);
  return true;
}

}  // namespace

// Indices count from 0 and node numbers from 1: index 2 is node 3 on 127.0.0.3. The ports picked
// here can change in Start when a deployment fails, so read them after Start has returned true.
ServiceChain::ServiceChain(const std::string& program, int count) : m_program(program), m_nodes(count) {
  for (int i = 0; i < count; ++i) {
    m_nodes[i].n = i + 1;
    m_nodes[i].ip = "127.0.0." + std::to_string(i + 1);
  }
  PickPorts();
}

void ServiceChain::PickPorts() {
  for (ChainNode& node : m_nodes) {
    node.controlPort = PickPort("127.0.0.1", SOCK_DGRAM);
    node.clusterPort = PickPort(node.ip.c_str(), SOCK_STREAM);
    node.dataPort = PickPort(node.ip.c_str(), SOCK_DGRAM);
    node.telnetPort = PickPort("127.0.0.1", SOCK_STREAM);
  }
}

void ServiceChain::StopServices() {
  // The attached processes go first, while their services still run.
  m_processes.clear();
  int status = 0;
  for (auto& s : m_services) {
    // Running() also keeps out a process that never started: its pid is -1, and kill(-1) would
    // signal every process this user may reach.
    if (s->Running()) s->Signal(SIGINT);
  }
  // All have been signalled by now, so they shut down side by side. One that outlasts its 60
  // seconds is killed by the ServiceProcess destructor when the list is cleared.
  for (auto& s : m_services) s->WaitExit(status, 60000);
  m_services.clear();
}

ServiceChain::~ServiceChain() { StopServices(); }

bool ServiceChain::Start(std::string& error) {
  for (int attempt = 1;; ++attempt) {
    bool deployFailed = false;
    if (StartOnce(error, deployFailed)) return true;
    // Only a failed deployment is worth new ports. After the last try the services are left in
    // place, so Outputs() can still show what they wrote.
    if (!deployFailed || attempt == 3) return false;
    StopServices();
    PickPorts();
  }
}

bool ServiceChain::StartOnce(std::string& error, bool& deployFailed) {
  const int count = static_cast<int>(m_nodes.size());
  for (int i = 0; i < count; ++i) {
    std::vector<ChainPeer> peers;
    // Each end names the other: in a chain of three, index 1 gets peers 0 and 2, while index 0
    // gets only 1 because -1 is out of range.
    for (int k : {i - 1, i + 1}) {
      if (k >= 0 && k < count) peers.push_back({m_nodes[k].n, m_nodes[k].ip, m_nodes[k].clusterPort});
    }
    for (const OuterPeer& outer : m_outerPeers) {
      if (outer.index == static_cast<size_t>(i)) peers.push_back({outer.n, outer.ip, outer.clusterPort});
    }
    if (!LayOut(m_nodes[i], peers)) {
      error = "no certificate for node " + std::to_string(i + 1);
      return false;
    }
  }
  for (ChainNode& node : m_nodes) {
    // Stored before the check, so even a failed start has an owner. The order matches m_nodes,
    // which lets AddProcess use one index for both.
    m_services.emplace_back(new ServiceProcess(m_program, node.root.path()));
    if (!m_services.back()->Started()) {
      error = "service " + std::to_string(node.n) + " did not start";
      return false;
    }
  }
  for (auto& service : m_services) {
    // The wait also ends when the service exits, so an early exit fails at once and not after 60
    // seconds. That is why Running() is asked again below.
    const bool deployed = zolm_test::WaitUntil(
        [&] { return FindLine(service->Peek(), "deplo user success") >= 0 || !service->Running(); }, 60000);
    if (!deployed || !service->Running()) {
      error = "a service did not deploy:\n" + service->Peek();
      deployFailed = true;
      return false;
    }
  }
  if (CYMThreadManager::Instance()->Init() != CYM_OK || tlayer::CYMConnectionManager::Instance()->Init() != CYM_OK) {
    error = "no framework loop";
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (!AddProcess(i, 5, error)) return false;
  }
  return true;
}

bool ServiceChain::AddProcess(int i, uint16_t jno, std::string& error) {
  std::unique_ptr<ChainProcess> process(new ChainProcess(0x1234, jno));
  process->m_client.SetLocation(0, 0, static_cast<uint32_t>(i + 1), jno);
  process->m_client.SetInterval(CYMTimeValue(0, 200000));
  if (process->Connect(CYMIPCAddr(m_nodes[i].ipcPath.c_str())) != CYM_OK) {
    error = "no connection to " + m_nodes[i].ipcPath;
    return false;
  }
  // Moving the unique_ptr leaves the object where it is, so p stays valid. The process stays in
  // m_processes even if registration fails below.
  ChainProcess* p = process.get();
  m_processes.push_back(std::move(process));
  if (!zolm_test::PumpUntil([&] { return p->m_registered > 0; }, 60000)) {
    error = "process " + std::to_string(jno) + " of node " + std::to_string(i + 1) + " not registered:\n" +
            m_services[i]->Peek();
    return false;
  }
  CYMMessageBlock* notify = zolm::utils::ZOLMBuildProcessInitNotify(1, "app");
  if (!notify) {
    error = "no init notify";
    return false;
  }
  const long sent = p->SendMsg(*notify);
  // The block is released here whether or not the send succeeded.
  notify->DestroyChained();
  if (sent != 0) error = "init notify not sent";
  return sent == 0;
}

std::string ServiceChain::Outputs() {
  std::string all;
  for (auto& s : m_services) all += s->Peek() + "\n----\n";
  return all;
}

// A 16-byte big-endian header, then the text. `length` is not checked against the text: "abc" with
// length 100 still gives 19 bytes, so a test can send a record whose length field is wrong.
std::string ChainSysLogRecord(uint32_t level, const std::string& text, uint32_t length) {
  std::string r(16, '\0');
  CYMPutBE32(&r[0], 4242);
  CYMPutBE32(&r[4], 0xFFFFFFFFu);
  CYMPutBE32(&r[8], level);
  CYMPutBE32(&r[12], length);
  return r + text;
}

bool ChainSend(ChainProcess& process, uint16_t type, const std::string& body) {
  CYMMessageBlock* message = nullptr;
  if (zolm::utils::ZOLMBuildMessage(type, 0, body.data(), body.size(), message) != CYM_OK) return false;
  const long sent = process.SendMsg(*message);
  message->DestroyChained();
  return sent == 0;
}

// The header takes 92 bytes and the length at offset 2 counts it too: a 10-byte payload gives 102.
// That field has 16 bits, so the payload may be 65443 bytes at most.
std::string ChainPacket(uint16_t type, uint32_t from, uint32_t to, uint16_t jno, const std::string& payload) {
  std::string pdu(92 + payload.size(), '\0');
  CYMPutBE16(&pdu[0], type);
  CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
  // Source and destination are laid out alike: the address at 8 or 48, and its process number 36
  // bytes further on, at 44 or 84. Bytes not written here stay zero.
  zolm::utils::CZOLMNodeAddress(0, 0, from).ToPdu(reinterpret_cast<zolm::utils::ZOLMNodeLocation*>(&pdu[8]));
  CYMPutBE16(&pdu[44], 5);
  zolm::utils::CZOLMNodeAddress(0, 0, to).ToPdu(reinterpret_cast<zolm::utils::ZOLMNodeLocation*>(&pdu[48]));
  CYMPutBE16(&pdu[84], jno);
  CYMPutBE32(&pdu[88], static_cast<uint32_t>(payload.size()));
  memcpy(&pdu[92], payload.data(), payload.size());
  return pdu;
}

}  // namespace zolm_service_test
