// The process-wide REST API registry: which attached process (its GUI
// channel) answers which URL pattern, and the matcher that finds the pattern
// of a request path. A pattern is cut into segments at "/"; a segment in
// braces ("{id}") matches any one segment, every other segment only its own
// text, and literal segments win over braces.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CMoxGuiClient;

// Appends the pieces of `text` cut at every `separator`: an empty piece
// before a separator stays, the piece after the last separator only when it
// is not empty; an empty text gives none.
void SplitString_s(const std::string& text, std::vector<std::string>& out, const std::string& separator);

typedef std::map<std::string, std::string> CAPIQuery;

// One registered pattern and the process that answers it.
class APIRegister {
 public:
  APIRegister(const std::string& url, CMoxGuiClient* owner, bool fromService = false)
      : m_url(url), m_owner(owner), m_fromService(fromService) {
    SplitString_s(m_url, m_segments, "/");
  }
  virtual ~APIRegister() = default;
  // Sends the call to the owning process as message 129: its result, or
  // CYM_ERROR_FAILURE without an owner.
  int HandleAPI(uint32_t transportId, const std::string& method, const std::string& content,
                const std::vector<std::string>& params, const CAPIQuery& query);
  // Sends a body BuildRequest made as message 129: as HandleAPI.
  int SendRequest(const std::string& body);
  // The body of that message (styled JSON).
  std::string BuildRequest(uint32_t transportId, const std::string& method, const std::string& content,
                           const std::vector<std::string>& params, const CAPIQuery& query) const;
  const std::string& GetUrl() const { return m_url; }
  // The pattern cut at "/" (SplitString_s), once.
  const std::vector<std::string>& GetSegments() const { return m_segments; }
  CMoxGuiClient* GetOwner() const { return m_owner; }
  // Registered by the service's own process.
  bool IsFromService() const { return m_fromService; }

 private:
  std::string m_url;
  std::vector<std::string> m_segments;
  CMoxGuiClient* m_owner;
  bool m_fromService;
};

class CUiExtensionManager {
 public:
  typedef std::shared_ptr<APIRegister> Record;

  // The process-wide registry, made at its first use and kept to the end.
  static CUiExtensionManager& Instance();

  // Stores a record under `pattern`, replacing any earlier one, except that
  // a pattern of the service's own process is not taken from it by another
  // process: CYM_OK, or CYM_ERROR_FOUND (refused, nothing changed).
  int RegisterAPI(const std::string& pattern, CMoxGuiClient* client);
  int RegisterWebSocket(const std::string& url, CMoxGuiClient* client);
  // Removes every API record of the client.
  void ClearAPIByClient(CMoxGuiClient* client);
  void GetAPIList(std::list<CYMString>& out);
  // The record whose pattern matches the request target (path and optional
  // query), with its path parameters and query pairs; null for none. The
  // record stays valid while the caller holds it.
  Record MatchFind(const std::string& target, std::vector<std::string>& params, CAPIQuery& query);


  const std::string& GetUiUrl() const { return m_uiUrl; }
  size_t GetWebSocketCount();

 private:
  CUiExtensionManager();
  static bool IsParameterSegment(const std::string& segment);

  CYMMutexThread m_mutex;
  std::string m_serverIp, m_serverPort, m_httpType, m_uiUrl;
  // Registration order is the order among equal matches.
  std::vector<Record> m_apis;
  // MatchFind's candidates (under m_mutex): kept, so that a match allocates
  // nothing for them.
  std::vector<const APIRegister*> m_candidates;
  std::unordered_map<std::string, Record> m_webSockets;
};

}  // namespace zolmservice
}  // namespace zolm
