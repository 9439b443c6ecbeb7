// A chain of services for the packet tests and the forwarding benchmark:
// node 0.0.n on 127.0.0.n (n = 1, 2, ...), each with a root and ports of
// its own (control, cluster, data and telnet), an "ipc" application server,
// discovery off and cluster channels over CHAP to its neighbours in the
// chain, each hosting attached test processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMIPCStreamBase.h"
#include "process_client.h"
#include "service_test_support.h"
#include "testsupport.h"

namespace zolm_service_test {

typedef CTestProcess<zolm::utils::CZOLMIPCStreamBase> ChainProcess;

struct ChainNode {
  zolm_test::TempRoot root;
  int n = 0;
  std::string ip;
  uint16_t controlPort = 0, clusterPort = 0, dataPort = 0, telnetPort = 0;
  std::string ipcPath;
  // Further sections of zolmservice.cfg, set before Start.
  std::string extraConfig;
};

// "0.0.n.0".
std::string ChainZone(int n);

class ServiceChain {
 public:
  // `program`: the service program.
  ServiceChain(const std::string& program, int count);
  ~ServiceChain();
  ServiceChain(const ServiceChain&) = delete;
  ServiceChain& operator=(const ServiceChain&) = delete;

  // Before Start: node index `i` also keeps a cluster channel to node
  // 0.0.`n` listening on `ip`:`clusterPort`, a peer outside the chain.
  void AddOuterPeer(size_t i, int n, const std::string& ip, uint16_t clusterPort) {
    m_outerPeers.push_back({i, n, ip, clusterPort});
  }
  // Lays out the roots, starts the services, waits for their deployment and
  // attaches process 5 to each; false with `error` set when a step failed.
  // The ports are picked free, but another program may bind one first (two
  // suites at once): a chain of which a service did not deploy is stopped
  // and started again on new ports, three times at most.
  bool Start(std::string& error);
  // Attaches process `jno` to node index `i`, registered and with its
  // application announced.
  bool AddProcess(int i, uint16_t jno, std::string& error);
  // The processes in the order of attachment (node i's first one is i).
  ChainProcess& process(size_t k) { return *m_processes[k]; }
  ServiceProcess& service(size_t i) { return *m_services[i]; }
  ChainNode& node(size_t i) { return m_nodes[i]; }
  // Every service's output so far.
  std::string Outputs();

 private:
  void PickPorts();
  // Every service stopped and forgotten.
  void StopServices();
  // One try of Start; `deployFailed` tells a service that did not deploy.
  bool StartOnce(std::string& error, bool& deployFailed);

  std::string m_program;
  std::vector<ChainNode> m_nodes;
  std::vector<std::unique_ptr<ServiceProcess>> m_services;
  std::vector<std::unique_ptr<ChainProcess>> m_processes;
  struct OuterPeer {
    size_t index;
    int n;
    std::string ip;
    uint16_t clusterPort;
  };
  std::vector<OuterPeer> m_outerPeers;
};

// The body of a syslog message (178): pid 4242, tid 0xFFFFFFFF, `level`,
// the text length field `length`, then `text`.
std::string ChainSysLogRecord(uint32_t level, const std::string& text, uint32_t length);
// One message of `type` with `body` on the process's link; true when sent.
bool ChainSend(ChainProcess& process, uint16_t type, const std::string& body);

// A packet of `type` (42 or 73) from process 5 of node `from` to process
// `jno` of node `to`, carrying `payload`.
std::string ChainPacket(uint16_t type, uint32_t from, uint32_t to, uint16_t jno, const std::string& payload);

// Attaches `owner`'s manager to the chain's first node (0.0.1) as process 9
// and waits `timeoutMs` at most for its registration.
template <class Owner, class Sink>
void AttachManager(ServiceChain& chain, Owner& owner, Sink& sink, int timeoutMs) {
  owner.Manager()->SetLocalNodeAddress(zolm::utils::CZOLMNodeAddress(0, 0, 1));
  ASSERT_EQ(CYM_OK, owner.Manager()->Init_ipc(&sink, 9, CYMIPCAddr(chain.node(0).ipcPath.c_str())));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return sink.m_runs == 1; }, timeoutMs)) << chain.Outputs();
}

// A telnet client of a service's command line that drops the option
// negotiation; waits pump the calling thread's loop.
class ChainTelnet : public zolm_test::TelnetSession {
 public:
  ChainTelnet() : TelnetSession(false) {}
  // The account the chain's users file holds.
  bool Login() { return TelnetSession::Login("node", "cluster-secret"); }
  // Runs one line and waits for `until`; what arrived.
  std::string Run(const std::string& line, const std::string& until = "End") {
    return TelnetSession::Run(line, until, 20000);
  }
  bool WaitFor(const std::string& text, int timeoutMs = 20000) { return TelnetSession::WaitFor(text, timeoutMs); }
};

}  // namespace zolm_service_test
