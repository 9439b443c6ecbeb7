// libzolmclient: how an application process joins its node's service.
//
// A process calls one initialiser (the runtime: SIGPIPE, the trace log, the
// process logger, the thread manager, the connection manager and the
// shared-memory IPC folder), then one connect function (a client object for
// the carrier, which starts the process's script engine and the
// process-side manager), then runs or polls the main thread's loop, on which
// the manager registers the process and finally calls OnProcessRun. Some
// functions combine the steps.
//
// Results: CYM_OK success, CYM_ERROR_FAILURE failure unless a function says otherwise. A
// connect result of 0 means the first attempt was started, not that the
// process is registered. The thread that runs a client's Init becomes the
// manager's event thread: every callback arrives there. Nothing is locked:
// call these on the main thread before it runs its loop.
#pragma once

#include <cstdint>

#include "ZOLMClient.h"
#include "ZOLMConfig.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMProcessInterface.h"

namespace zolm {
namespace zolmclient {

// Each initialiser runs once (CYM_ERROR_FAILURE afterwards; a failure leaves it free to
// be called again); the three do not see each other's once-flags. CYM_OK; -1
// when SIGPIPE cannot be ignored; 2 when a log file cannot be opened; the
// thread manager's non-zero result (not for the thread-pool variant); 1 when
// the connection manager fails.
// Poll mode, trace level 9, log files <root>/logs/<process>_zolm.log and
// <process>_debug_zolm.log.
int ZOLMPollProcessInit(int argc, char** argv);
// Thread pool, trace level 0, the same log files.
int ZOLMProcessInitWithThreadPool(int argc, char** argv);
// Plain, trace level 0, both log streams on standard output.
int ZOLMProcessInit(int argc, char** argv);

// Shared-memory IPC: CYM_OK, or CYM_ERROR_FAILURE when the client's Init fails.
int ZOLMProcessConnect(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                       const qmemipc::CYMShmIPCAddr& service);
int ZOLMProcessConnectShmServer(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                                const qmemipc::CYMShmIPCAddr& service);
// Fast IPC to the service's local socket.
int ZOLMProcessConnectIPCServer(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                                const CYMIPCAddr& service);
// TCP (type 1) or UDP (type 2) with PPP credentials: CYM_ERROR_FAILURE for another
// type, an empty user name or password, or a failed Init.
int ZOLMProcessConnectToZOLMService(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                                    CYMInetAddr& service, const CYMString& user, const CYMString& password,
                                    utils::ZOLMAppServerType type);

// Connects over shared-memory IPC on the calling thread and runs the main
// thread's loop: CYM_OK when the loop ends; CYM_ERROR_FAILURE without sink, when Init fails
// or without main thread.
int ZOLMProcessLoop(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                    const qmemipc::CYMShmIPCAddr& service);
// ZOLMProcessInit, then ZOLMProcessLoop: CYM_ERROR_FAILURE when the initialiser fails.
int ZOLMProcessRun(int argc, char** argv, IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                   const qmemipc::CYMShmIPCAddr& service);
// Hands the connect to the main thread as an event and returns: CYM_OK; CYM_ERROR_FAILURE
// without sink or without main thread.
int ZOLMProcessDetachRun(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                         const qmemipc::CYMShmIPCAddr& service);
// Once: ZOLMProcessInit (its result not looked at) and a connect deferred
// to the main thread; the caller then polls with ZOLMPollLoop or
// ZOLMPollWithoutWait. CYM_OK; CYM_ERROR_FAILURE when done already or without main thread;
// -1 when SIGPIPE cannot be ignored.
int ZOLMInit(int argc, char** argv, IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
             const qmemipc::CYMShmIPCAddr& service);
// The main thread's loop until it is stopped / one pass without waiting:
// CYM_OK; CYM_ERROR_FAILURE without main thread.
int ZOLMPollLoop();
int ZOLMPollWithoutWait();

// Registers the engine's Python module "pymarkvm" before an interpreter
// starts (nothing in a build without the module).
void RegisterPythonModule();
// Whether engines start with Python: on in a build with the engine's Python
// module; off without it, as an engine with Python on and no interpreter
// refuses to start.
bool EnginePythonEnabled();

// Signal handlers that do nothing (none is installed: SIGPIPE is ignored).
void sigpipe_handler(int signo);
void tcp_sigpipe_handler(int signo);
void ipc_sigpipe_handler(int signo);
void shm_sigpipe_handler(int signo);
void shmipc_sigpipe_handler(int signo);

// The deferred start of a shared-memory IPC client on the thread it is
// posted to; Init's result is dropped.
class CZOLMClientIPCStartEvent : public IYMEvent {
 public:
  CZOLMClientIPCStartEvent(CZOLMClientqmemIPC* client, IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node,
                           uint16_t jno, const qmemipc::CYMShmIPCAddr& service)
      : m_client(client), m_sink(sink), m_node(node), m_jno(jno), m_service(service) {}
  int OnEventFire() override;

 private:
  CZOLMClientqmemIPC* m_client;
  IZOLMProcessSink* m_sink;
  utils::CZOLMNodeAddress m_node;
  uint16_t m_jno;
  qmemipc::CYMShmIPCAddr m_service;
};

}  // namespace zolmclient
}  // namespace zolm
