// The entry functions of the client library.
#include "ZOLMClientInterface.h"

#include <signal.h>

#include "ZOLMLogger.h"
#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "tlayer/tlayer.h"
#ifdef ZOLM_HAVE_PYMARKVM
#include "pymarkvm.h"
#endif

namespace zolm {
namespace zolmclient {

#ifdef ZOLM_HAVE_PYMARKVM
// Brings a client process up in two stages: ProcessInit prepares the runtime, then a connect
// function builds a client for one carrier and passes it to StartClient. The three process
// initialisers differ only in the InitKind and once-flag they give ProcessInit. The connect either
// runs at once on the calling thread or travels to the main thread as a CZOLMClientIPCStartEvent.
// The loop and poll functions then drive the main thread, which the thread manager supplies only
// after an initialiser has set it up. The state kept between calls is four once-flags, unlocked,
// plus the library's singletons.
void RegisterPythonModule() { pyinit_pymarkvm(); }
bool EnginePythonEnabled() { return true; }
#else
// Without the engine's Python module the engine carries no interpreter.
void RegisterPythonModule() {}
bool EnginePythonEnabled() { return false; }
#endif

namespace {

// ProcessInit receives one of the first three flags by reference and sets it as its last step, so
// a failed start can be repeated. ZOLMInit keeps the fourth itself, because the ZOLMProcessInit it
// calls already uses g_processInitDone.
bool g_pollInitDone = false;
bool g_threadPoolInitDone = false;
bool g_processInitDone = false;
bool g_zolmInitDone = false;

// Selects three things in one value: the trace level (9 for INIT_POLL, otherwise 0), the log
// destination (standard output for INIT_PLAIN, otherwise files) and the way the thread manager is
// started.
enum InitKind { INIT_POLL, INIT_THREAD_POOL, INIT_PLAIN };

// By default a write to a socket or pipe whose reader has gone kills the process with SIGPIPE.
// Ignored, the write fails with an error instead, which the link code can answer with a reconnect.
int IgnoreSigpipe() {
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    osal_printf("ERROR: main, signal(SIGPIPE) failed!\n");
    return -1;
  }
  return CYM_OK;
}

// The process logger: CYM_OK, or 2 after the failure line.
int OpenProcessLogger(InitKind kind) {
  const CYMString root = utils::GetZOLMRoot();
  if (root.empty() && kind != INIT_PLAIN) {
    // Without a root the log files would land in "/logs".
    osal_printf("Failed to open log file for read/write : ZOLM_ROOT is not set\n");
    return 2;
  }
  const CYMString logs = root + "/logs";
  if (!root.empty()) CYMFile::Mkdir(logs);
  // With root "/opt/z" and a process named "app" the files are /opt/z/logs/app_zolm.log and
  // /opt/z/logs/app_debug_zolm.log. The folder has to exist before the logger opens them, hence
  // the Mkdir above.
  const CYMString logFile = logs + "/" + GetProcessName() + "_zolm.log";
  const CYMString debugFile = logs + "/" + GetProcessName() + "_debug_zolm.log";
  utils::ZOLMLogger* logger = utils::ZOLMLogger::Instance();
  // The logger reports a file it cannot open by throwing a C string. It is turned into result 2
  // here, so ProcessInit passes on a plain code.
  try {
    if (kind == INIT_PLAIN) {
      logger->Init(nullptr, nullptr);
    } else {
      logger->Init(logFile.c_str(), debugFile.c_str());
    }
  } catch (const char* text) {
    osal_printf("Failed to open log file for read/write : %s\n", text ? text : "");
    return 2;
  }
  logger->setWidthFilename(15);
  logger->setWidthFunction(18);
  logger->enableDebug();
  if (kind == INIT_PLAIN) logger->enableStdout();
  return CYM_OK;
}

// The order matters: SIGPIPE is dealt with before any connection exists, and both logs are open
// before the thread and connection managers start. An early return leaves onceFlag false, so the
// next call goes through all the steps again.
int ProcessInit(InitKind kind, int argc, char** argv, bool& onceFlag, const char* function) {
  if (onceFlag) return CYM_ERROR_FAILURE;
  if (IgnoreSigpipe() != CYM_OK) return -1;
  cym_log_init(GetProcessName().c_str(), kind == INIT_POLL ? 9 : 0, 0);
  int result = OpenProcessLogger(kind);
  if (result != CYM_OK) return result;
  utils::ZOLMLogger::Instance()->Print("INFO", function, "ZOLMProcessInit");

  CYMThreadManager* threads = CYMThreadManager::Instance();
  if (kind == INIT_POLL) {
    result = threads->InitThreadPool(argc, argv, 1);
    if (result != CYM_OK) return result;
  } else if (kind == INIT_THREAD_POOL) {
    threads->InitThreadPool(argc, argv, 0);
  } else {
    result = threads->Init(argc, argv);
    if (result != CYM_OK) return result;
  }

  tlayer::NetworkThreadPoolParam_ param;
  tlayer::CYMConnectionManager* connections = tlayer::CYMConnectionManager::Instance();
  // Fills param with the defaults; Init reads it on the next line, so changes to single values
  // belong between the two calls.
  connections->GetNetworkThreadPoolDefaultParam(&param);
  if (connections->Init(&param) != CYM_OK) return 1;

  qpipe::CYMIPCManager::Instance();
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(utils::GetZOLMRootSystem());
  onceFlag = true;
  return CYM_OK;
}

CYMThread* MainThread() { return CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN); }

}  // namespace

// A client whose Init failed started nothing (its engine did not start, so
// neither did its manager): nothing refers to it and it is deleted.
namespace {
// Takes ownership of the client. On success no pointer to it is kept here or handed to the caller,
// so the object lives on by itself; on failure it is gone when the call returns. A template is
// needed because Init takes a different address type for each carrier. Whatever error Init gives,
// the caller sees CYM_ERROR_FAILURE.
template <class Client, class Addr>
int StartClient(Client* client, IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                Addr& service) {
  if (client->Init(sink, node, jno, service) == CYM_OK) return CYM_OK;
  delete client;
  return CYM_ERROR_FAILURE;
}
}  // namespace

// After a failed start m_client has been deleted, so nothing may use it once this has run.
int CZOLMClientIPCStartEvent::OnEventFire() {
  StartClient(m_client, m_sink, m_node, m_jno, m_service);
  return CYM_OK;
}

int ZOLMPollProcessInit(int argc, char** argv) {
  return ProcessInit(INIT_POLL, argc, argv, g_pollInitDone, "ZOLMPollProcessInit");
}

int ZOLMProcessInitWithThreadPool(int argc, char** argv) {
  return ProcessInit(INIT_THREAD_POOL, argc, argv, g_threadPoolInitDone, "ZOLMProcessInitWithThreadPool");
}

int ZOLMProcessInit(int argc, char** argv) {
  return ProcessInit(INIT_PLAIN, argc, argv, g_processInitDone, "ZOLMProcessInit");
}

int ZOLMProcessConnect(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                       const qmemipc::CYMShmIPCAddr& service) {
  return StartClient(new CZOLMClientqmemIPC(), sink, node, jno, service);
}

int ZOLMProcessConnectShmServer(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                                const qmemipc::CYMShmIPCAddr& service) {
  return ZOLMProcessConnect(sink, node, jno, service);
}

int ZOLMProcessConnectIPCServer(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                                const CYMIPCAddr& service) {
  return StartClient(new CZOLMClientQpipe(), sink, node, jno, service);
}

int ZOLMProcessConnectToZOLMService(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                                    CYMInetAddr& service, const CYMString& user, const CYMString& password,
                                    utils::ZOLMAppServerType type) {
  utils::ZOLMLogger::Instance()->Print("INFO", "ZOLMProcessConnectToZOLMService", "ZOLMProcessConnectToZOLMService");
  // Type and credentials are checked before a client is allocated, so these early returns have
  // nothing to free.
  if (type != utils::ZOLM_APPSERVER_TCP && type != utils::ZOLM_APPSERVER_UDP) return CYM_ERROR_FAILURE;
  if (user.empty() || password.empty()) {
    osal_printf("no username and passwd\n");
    return CYM_ERROR_FAILURE;
  }
  int result;
  if (type == utils::ZOLM_APPSERVER_UDP) {
    CZOLMClientUDP* client = new CZOLMClientUDP();
    // The credentials must be stored before StartClient, since Init may already begin the
    // connection that needs them.
    client->SetAuthInfo(user, password);
    result = StartClient(client, sink, node, jno, service);
  } else {
    CZOLMClientTCP* client = new CZOLMClientTCP();
    client->SetAuthInfo(user, password);
    result = StartClient(client, sink, node, jno, service);
  }
  if (result != CYM_OK) {
    osal_printf("gpclient init failure\n");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Blocks the caller until the loop ends. The sink is checked first, so a call without one creates
// no client.
int ZOLMProcessLoop(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                    const qmemipc::CYMShmIPCAddr& service) {
  if (!sink) return CYM_ERROR_FAILURE;
  if (StartClient(new CZOLMClientqmemIPC(), sink, node, jno, service) != CYM_OK) return CYM_ERROR_FAILURE;
  CYMThread* main = MainThread();
  if (!main) return CYM_ERROR_FAILURE;
  main->OnThreadRun();
  return CYM_OK;
}

int ZOLMProcessRun(int argc, char** argv, IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                   const qmemipc::CYMShmIPCAddr& service) {
  if (ZOLMProcessInit(argc, argv) != CYM_OK) return CYM_ERROR_FAILURE;
  return ZOLMProcessLoop(sink, node, jno, service);
}

int ZOLMProcessDetachRun(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                         const qmemipc::CYMShmIPCAddr& service) {
  if (!sink) return CYM_ERROR_FAILURE;
  CYMThread* main = MainThread();
  if (!main || !main->GetEventQueue()) return CYM_ERROR_FAILURE;
  CZOLMClientqmemIPC* client = new CZOLMClientqmemIPC();
  // The event holds its own copies of node and service, so the caller's objects may go away after
  // the return. The sink is held as a bare pointer and must outlive the client.
  main->GetEventQueue()->PostEvent(new CZOLMClientIPCStartEvent(client, sink, node, jno, service), 1);
  // No start event is passed because it is already in the queue; ZOLMInit takes the other way and
  // hands its event to RunThread.
  CYMThreadManager::Instance()->RunThread(main, nullptr);
  return CYM_OK;
}

int ZOLMInit(int argc, char** argv, IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
             const qmemipc::CYMShmIPCAddr& service) {
  if (g_zolmInitDone) return CYM_ERROR_FAILURE;
  // A process that has already called ZOLMProcessInit gets CYM_ERROR_FAILURE from this call and
  // still goes on to the connect.
  ZOLMProcessInit(argc, argv);
  if (IgnoreSigpipe() != CYM_OK) return -1;
  cym_log_init(GetProcessName().c_str(), 0, 0);
  CYMThread* main = MainThread();
  if (!main) return CYM_ERROR_FAILURE;
  CZOLMClientqmemIPC* client = new CZOLMClientqmemIPC();
  CYMThreadManager::Instance()->RunThread(main, new CZOLMClientIPCStartEvent(client, sink, node, jno, service));
  g_zolmInitDone = true;
  return CYM_OK;
}

int ZOLMPollLoop() {
  CYMThread* main = MainThread();
  if (!main) return CYM_ERROR_FAILURE;
  main->OnThreadRun();
  return CYM_OK;
}

int ZOLMPollWithoutWait() {
  CYMThread* main = MainThread();
  if (!main) return CYM_ERROR_FAILURE;
  CYMThreadManager::Instance()->RunOnce(main);
  return CYM_OK;
}

void sigpipe_handler(int) {}
void tcp_sigpipe_handler(int) {}
void ipc_sigpipe_handler(int) {}
void shm_sigpipe_handler(int) {}
void shmipc_sigpipe_handler(int) {}

}  // namespace zolmclient
}  // namespace zolm
