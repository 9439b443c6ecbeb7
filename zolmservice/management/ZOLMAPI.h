// The service's own REST APIs. The service is attached to itself as a
// process; once that process runs, the API set registers its read-only APIs
// (cluster state, configuration items, process table) through the process's
// web server library, so their requests take the road of any process's API.
// Each GET reads the current state; other methods get 200 with an empty
// body.
#pragma once

#include <string>
#include <vector>

#include "libwebserver/WebServerLib.h"
#include "moxbase/moxbase.h"

namespace Json {
class Value;
}  // namespace Json

namespace zolm {
class IZOLMProcess;
namespace utils {
class CZOLMProcess;
}  // namespace utils
namespace zolmservice {

class CZOLM;

// The sixteen members of one process record, as the process API and the
// command line show it ("bootFlag" ... "version").
void ZOLMProcessRecord(const utils::CZOLMProcess& process, Json::Value& item);

// What an API registers: its documentation tag, its pattern and the files
// of its documentation path and definition (below the bin home).
struct CZOLMAPIEntry {
  const char* tagName;
  const char* tagDescription;
  const char* pattern;
  const char* pathName;
  const char* pathFile;
  const char* definitionName;
  const char* definitionFile;
};

class CZOLMAPIBase : public IWebServerLibSink {
 public:
  CZOLMAPIBase(CZOLM* owner, const CZOLMAPIEntry& entry) : m_owner(owner), m_entry(entry) {}
  ~CZOLMAPIBase() override = default;

  int OnWebSocketData(const CYMString& url, uint32_t transportId, CYMString& text) override;
  int OnAPIRequest(const CYMString& url, uint32_t transportId, const CYMString& method, const CYMString& content,
                   std::vector<CYMString>& pathparams, CWebServerParams& params, CYMString& response) override;
  // Keeps the process and makes the four registrations (documentation
  // group 0): tag, pattern, path, definition. The pattern's result.
  virtual int RegisterAPI(IZOLMProcess* process);
  // The answer to a GET.
  virtual void Answer(CYMString& out) = 0;
  const CZOLMAPIEntry& GetEntry() const { return m_entry; }
  void SetProcess(IZOLMProcess* process) { m_process = process; }

 protected:
  CZOLM* m_owner;
  IZOLMProcess* m_process = nullptr;
  CZOLMAPIEntry m_entry;
};

// "/zolm/v1/cluster": the own process's cluster state and its peer nodes.
class CZOLMClusterAPI : public CZOLMAPIBase {
 public:
  explicit CZOLMClusterAPI(CZOLM* owner);
  void Answer(CYMString& out) override;
};

// "/zolm/v1/zolmconfig": the own process's configuration items.
class CZOLMConfigAPI : public CZOLMAPIBase {
 public:
  explicit CZOLMConfigAPI(CZOLM* owner);
  void Answer(CYMString& out) override;
};

// "/zolm/v1/zolmprocess": the own process's process table.
class CZOLMProcessAPI : public CZOLMAPIBase {
 public:
  explicit CZOLMProcessAPI(CZOLM* owner);
  void Answer(CYMString& out) override;
};

// APIs that are built but not registered at start-up; a caller may
// register them with RegisterAPI.
class CZOLMSettingAPI : public CZOLMAPIBase {
 public:
  explicit CZOLMSettingAPI(CZOLM* owner);
  void Answer(CYMString& out) override;
};

class CZOLMListenNodesAPI : public CZOLMAPIBase {
 public:
  CZOLMListenNodesAPI();
  void Answer(CYMString& out) override { out.clear(); }
  virtual void OnWebServerInitOK() {}
};

class CZOLMLocalAddressAPI : public CZOLMAPIBase {
 public:
  CZOLMLocalAddressAPI();
  void Answer(CYMString& out) override;
  virtual void OnWebServerInitOK() {}
};

class CZOLMNodeAPI : public CZOLMAPIBase {
 public:
  CZOLMNodeAPI();
  void Answer(CYMString& out) override;
  virtual void OnWebServerInitOK() {}
};

class CZOLMAPI {
 public:
  explicit CZOLMAPI(CZOLM* owner)
      : m_cluster(owner), m_config(owner), m_process(owner), m_setting(owner) {}
  virtual ~CZOLMAPI() = default;
  // Registers the cluster, config and process APIs through `process`, in
  // that order: CYM_OK, or the first failure (the others are still tried).
  int RegisterAPI(IZOLMProcess* process);

  CZOLMClusterAPI& GetClusterAPI() { return m_cluster; }
  CZOLMConfigAPI& GetConfigAPI() { return m_config; }
  CZOLMProcessAPI& GetProcessAPI() { return m_process; }
  CZOLMSettingAPI& GetSettingAPI() { return m_setting; }
  CZOLMListenNodesAPI& GetListenNodesAPI() { return m_listenNodes; }
  CZOLMLocalAddressAPI& GetLocalAddressAPI() { return m_localAddress; }
  CZOLMNodeAPI& GetNodeAPI() { return m_node; }

 private:
  CZOLMClusterAPI m_cluster;
  CZOLMConfigAPI m_config;
  CZOLMProcessAPI m_process;
  CZOLMSettingAPI m_setting;
  CZOLMListenNodesAPI m_listenNodes;
  CZOLMLocalAddressAPI m_localAddress;
  CZOLMNodeAPI m_node;
};

}  // namespace zolmservice
}  // namespace zolm
