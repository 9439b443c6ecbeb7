// The process side of the service's web server: a process offers REST APIs
// and WebSocket endpoints under URLs it registers with a handler (sink),
// and describes them in the service's API documentation. The service sends
// each call for a registered URL as message 129 (WebSocket texts as 182);
// the library calls the sink and sends its answer back (144, or 183) for the
// connection the message names by its transport id.
//
// Threads: everything runs on the thread on which the manager dispatches
// the service's messages; nothing is locked. Sinks are not owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm {

class CZOLMManager;

// When set (at first), AddAPIDocsPath logs the text of each documentation
// file it sends.
extern bool debug;

// Result of a registration of a URL already registered, of an
// unregistration of an unknown URL and of a documentation file that cannot
// be read, is empty or is not JSON.
constexpr int kWebServerLibRefused = 10001;

typedef std::unordered_map<CYMString, CYMString, CYMStringHash> CWebServerParams;

class IWebServerLibSink {
 public:
  // One WebSocket text; a result of 0 sends `reply` back on the connection.
  virtual int OnWebSocketData(const CYMString& data, uint32_t transportid, CYMString& reply) = 0;
  // One HTTP request for `url` (the registered pattern) with its path
  // parameters in order and its query pairs. A result of 0 answers at once
  // with 200 "OK" and `response`; any other result leaves the answer to the
  // sink (SendAPIResponse or SendHttpResponse with the same transport id).
  virtual int OnAPIRequest(const CYMString& url, uint32_t transportid, const CYMString& method,
                           const CYMString& content, std::vector<CYMString>& pathparams, CWebServerParams& params,
                           CYMString& response) = 0;
  virtual ~IWebServerLibSink() = default;
};

class IWebServer {
 public:
  // Stores the sink and tells the service (127): the send's result is not
  // looked at, CYM_OK; kWebServerLibRefused when the URL is registered.
  virtual int RegisterAPI(IWebServerLibSink* sink, const CYMString& url) = 0;
  // Local only (the service keeps the pattern until the process detaches;
  // its calls are then dropped): CYM_OK, or kWebServerLibRefused.
  virtual int UnRegisterAPI(IWebServerLibSink* sink, const CYMString& url) = 0;
  virtual int RegisterWebSocket(IWebServerLibSink* sink, const CYMString& url) = 0;
  virtual int UnRegisterWebSocket(IWebServerLibSink* sink, const CYMString& url) = 0;
  // 128: the text as a JSON response on the connection.
  virtual int SendAPIResponse(uint32_t transportid, const CYMString& content) = 0;
  // Documentation of group `type` (0 "apisv1", 1 "apisapps", 2 "apisother"):
  // tags (130, 131), paths (132, 133) and definitions (134, 135). The adds
  // of paths and definitions send the text of a JSON file.
  virtual int AddAPIDocsTag(int type, const CYMString& name, const CYMString& description) = 0;
  virtual int RemoveAPIDocsTag(int type, const CYMString& name, const CYMString& description) = 0;
  virtual int AddAPIDocsPath(int type, const CYMString& name, const CYMString& contentpath) = 0;
  virtual int RemoveAPIDocsPath(int type, const CYMString& name) = 0;
  virtual int AddAPIDocsDefinition(int type, const CYMString& name, const CYMString& contentpath) = 0;
  virtual int RemoveAPIDocsDefinition(int type, const CYMString& name) = 0;
  // 183: a WebSocket text on the connection.
  virtual int SendWebSocket(const CYMString& content, uint32_t transportid) = 0;
  // 143: the service logs the connection's session out and closes it.
  virtual int RemoveHttpSession(uint32_t transportid) = 0;
  virtual ~IWebServer() = default;
};

class CWebServerLib : public IWebServer {
 public:
  explicit CWebServerLib(CZOLMManager* manager) : m_manager(manager) {}
  ~CWebServerLib() override = default;

  int RegisterAPI(IWebServerLibSink* sink, const CYMString& url) override;
  int UnRegisterAPI(IWebServerLibSink* sink, const CYMString& url) override;
  int RegisterWebSocket(IWebServerLibSink* sink, const CYMString& url) override;
  int UnRegisterWebSocket(IWebServerLibSink* sink, const CYMString& url) override;
  int SendAPIResponse(uint32_t transportid, const CYMString& content) override;
  int AddAPIDocsTag(int type, const CYMString& name, const CYMString& description) override;
  int RemoveAPIDocsTag(int type, const CYMString& name, const CYMString& description) override;
  int AddAPIDocsPath(int type, const CYMString& name, const CYMString& contentpath) override;
  int RemoveAPIDocsPath(int type, const CYMString& name) override;
  int AddAPIDocsDefinition(int type, const CYMString& name, const CYMString& contentpath) override;
  int RemoveAPIDocsDefinition(int type, const CYMString& name) override;
  int SendWebSocket(const CYMString& content, uint32_t transportid) override;
  int RemoveHttpSession(uint32_t transportid) override;

  // The service's messages 129 and 182; other types are ignored.
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length);
  // 144: a response with the given status and body.
  int SendHttpResponse(uint32_t transportid, const CYMString& code, const CYMString& status,
                       const CYMString& content);
  IWebServerLibSink* GetRegisterAPI(const CYMString& url) const;
  IWebServerLibSink* GetRegisterWebSocket(const CYMString& url) const;

 private:
  typedef std::unordered_map<CYMString, IWebServerLibSink*, CYMStringHash> SinkTable;
  int Register(SinkTable& table, uint16_t type, IWebServerLibSink* sink, const CYMString& url);
  int SendDocsFile(uint16_t type, int docType, const CYMString& name, const CYMString& contentpath, bool logged);
  void HandleAPIRequest(const char* data, size_t length);
  void HandleWebSocketData(const char* data, size_t length);

  SinkTable m_apis;
  SinkTable m_webSockets;
  CZOLMManager* m_manager;
};

}  // namespace zolm
