// The process object and the process callbacks of the process-side manager
// library, as the service and its host use them. They belong to that library
// (namespace zolm); until it exists they are declared here so that the host
// can hand the service its sink.
#pragma once

#include "ZOLMAddress.h"
#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "ZOLMProcess.h"
#include "moxbase/moxbase.h"

namespace zolm {

// The application's interface to its process-side manager. The service only
// passes it on (to its command set, its REST APIs and the moxlang library).
class IZOLMProcess;

// The callbacks a process-side manager makes to its application; the host of
// the service implements them and receives every callback of the service's
// own process.
class IZOLMProcessSink {
 public:
  virtual void OnProcessUpdateState(const utils::CZOLMProcess& process) = 0;
  virtual void OnProcessShutdown() = 0;
  virtual void OnBootOK() = 0;
  virtual void OnProcessRun(int argc, char** argv, IZOLMProcess* process) = 0;
  virtual void OnNodeConnected(const utils::CZOLMNode& node) = 0;
  virtual void OnPeerConnected(const utils::CZOLMApp& app) = 0;
  virtual void OnNodeDisconnect(const utils::CZOLMNode& node) = 0;
  virtual void OnPeerDisconnect(const utils::CZOLMApp& app) = 0;
  virtual void OnPacketRcv(CYMMessageBlock& data, const utils::CZOLMAddress& from) = 0;
  virtual void OnPacketRcvFromPeerNode(CYMMessageBlock& data, const utils::CZOLMAddress& from) = 0;
  virtual ~IZOLMProcessSink() = default;
  // Declared for applications; no manager calls it.
  virtual void OnPersistentdataChange(const CYMString& /*key*/) {}
};

}  // namespace zolm
