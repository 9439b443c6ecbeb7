// zolmxml: runs one moxlang script file in the process's main engine and
// then the main thread's loop until that thread is stopped. A script turns
// the runner into an application process by calling the remote method
// "zolm_create_process" ("jno", "mynodeaddr", "server_jno",
// "server_serverno"): the runner attaches to its node's service over
// shared-memory IPC and posts "OnProcessRun" to the calling script once the
// service accepted it.
#pragma once

#include <cstdint>
#include <string>

#include "ZOLMNodeAddress.h"
#include "ZOLMProcessInterface.h"
#include "markvm/IMarkVm.h"
#include "moxbase/moxbase.h"
#include "qmemipc/qmemipc.h"

namespace zolm {
namespace zolmxml {

class CZOLMXml;

// The runner's process sink.
class CZOLMXmlMoxLang : public IZOLMProcessSink {
 public:
  CZOLMXmlMoxLang(CZOLMXml* owner, markvm::IMarkVm* engine) : m_engine(engine), m_owner(owner) {}

  void OnProcessUpdateState(const utils::CZOLMProcess&) override {}
  void OnProcessShutdown() override {}
  void OnBootOK() override {}
  // Registers the engine with the moxlang platform library, posts
  // "OnProcessRun" to the script call that asked for the connection and
  // reports the end of the runner's start-up to the service.
  void OnProcessRun(int argc, char** argv, IZOLMProcess* process) override;
  void OnNodeConnected(const utils::CZOLMNode&) override {}
  void OnPeerConnected(const utils::CZOLMApp&) override {}
  void OnNodeDisconnect(const utils::CZOLMNode&) override {}
  void OnPeerDisconnect(const utils::CZOLMApp&) override {}
  void OnPacketRcv(CYMMessageBlock&, const utils::CZOLMAddress&) override {}
  void OnPacketRcvFromPeerNode(CYMMessageBlock&, const utils::CZOLMAddress&) override {}
  ~CZOLMXmlMoxLang() override = default;
  void OnPersistentdataChange(const CYMString&) override {}

  // Registers the remote method "zolm_create_process": CYM_OK, or CYM_ERROR_FAILURE when the
  // name is registered already.
  int Init();
  // Connects with the stored values when jno is not 0.
  int Register();
  // The remote method: reads the four parameters, keeps the caller's ids
  // and connects over shared-memory IPC unless jno (its low 16 bits) is 0.
  void HandleCreateProcess(uint64_t sessionId, uint64_t objectId, const CYMString& name, markvm::XMLParams& params,
                           CYMMessageBlock& data);

  uint16_t GetJno() const { return m_jno; }
  uint64_t GetSessionId() const { return m_sessionId; }
  uint64_t GetObjectId() const { return m_objectId; }
  const utils::CZOLMNodeAddress& GetNodeAddress() const { return m_nodeAddr; }
  const qmemipc::CYMShmIPCAddr& GetServiceAddress() const { return m_serviceAddr; }

 private:
  markvm::IMarkVm* m_engine;
  CZOLMXml* m_owner;
  uint16_t m_jno = 0;
  uint64_t m_sessionId = 0;
  uint64_t m_objectId = 0;
  utils::CZOLMNodeAddress m_nodeAddr;
  qmemipc::CYMShmIPCAddr m_serviceAddr;
};

// The runner object; its engine callbacks do nothing (it is no engine's
// sink).
class CZOLMXml : public markvm::CMarkVmIdleSink {
 public:
  explicit CZOLMXml(markvm::IMarkVm* engine) : m_engine(engine), m_sink(this, engine) {}
  ~CZOLMXml() override = default;

  // Opens <root>/logs/<process>.log and <process>_debug.log (echoed on
  // standard output), registers the remote method and has the main engine
  // stopped at the process's exit: CYM_OK, or 2 when a log file cannot be
  // opened.
  int Init();
  CZOLMXmlMoxLang& GetSink() { return m_sink; }

 private:
  markvm::IMarkVm* m_engine;
  CZOLMXmlMoxLang m_sink;
};

// <bin home>/conf/zolmxml.cfg, section "zolmxml": "DefaultPage" (default
// "moxlang_main.moxlang") and "RootPath" (default the bin home). Read once,
// when the singleton is made; the runner's start-up does not use it.
class CZOLMXmlConfig {
 public:
  static CZOLMXmlConfig* Instance();
  CZOLMXmlConfig() { readconfig(); }
  int readconfig();
  const CYMString& GetDefaultPage() const { return m_defaultPage; }
  const CYMString& GetRootPath() const { return m_rootPath; }

 private:
  CYMString m_defaultPage;
  CYMString m_rootPath;
};

// The program: the exit status of zolmxml. -h: the usage, 255; no -f: the
// usage, 255; no ZOLM_ROOT, a missing engine folder or a page that does not
// load: one line saying so, 1; otherwise it runs until its main thread stops
// and returns 0.
int ZOLMXmlMain(int argc, char** argv);

// One line from the main engine's start error: the parser's reason with its
// line and column, or the error's first line.
std::string StartErrorLine(const std::string& error);

}  // namespace zolmxml
}  // namespace zolm
