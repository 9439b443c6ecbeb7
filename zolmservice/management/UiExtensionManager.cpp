/*
 * Keeps the URL patterns that client processes have registered, finds the one that fits a request
 * target and sends the request to its owner as JSON. RegisterAPI stores a pattern as an
 * APIRegister, which cuts it into segments once; MatchFind compares those with the target's
 * segments and gives back the record together with path parameters and query pairs. The caller
 * then passes both to HandleAPI, or to BuildRequest and SendRequest. One mutex guards the API and
 * web socket records, while a record found is used outside it through its shared pointer.
 */
#include "zolmservice/management/UiExtensionManager.h"

#include <algorithm>
#include <string_view>

#include "ZOLMJsonText.h"
#include "zolmservice/management/MoxGuiClient.h"
#include "zolmservice/management/WebServerConfig.h"

namespace zolm {
namespace zolmservice {

namespace {
constexpr uint16_t kAPIRequestMessage = 129;
}  // namespace

// "/x/7" gives "", "x" and "7": the leading separator yields an empty first piece. "a//b" gives
// "a", "" and "b", but "a/" only "a".
void SplitString_s(const std::string& text, std::vector<std::string>& out, const std::string& separator) {
  if (text.empty()) return;
  if (separator.empty()) {
    out.push_back(text);
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// ------------------------------------------------------------ APIRegister

std::string APIRegister::BuildRequest(uint32_t transportId, const std::string& method, const std::string& content,
                                      const std::vector<std::string>& params, const CAPIQuery& query) const {
  // Sent once per forwarded request: the text is written directly.
  std::string param1 = "null", param2 = "null";
  // Each parameter becomes an object of its own, keyed by its position from 0, so the receiver can
  // tell their order. Without parameters the field is the JSON value null, not an empty array.
  if (!params.empty()) {
    param1 = "[";
    for (size_t i = 0; i < params.size(); ++i) {
      if (i) param1 += ',';
      param1 += utils::CZOLMJsonObjectText().Add(std::to_string(i), params[i]).Object();
    }
    param1 += ']';
  }
  if (!query.empty()) {
    param2 = "[";
    for (const auto& pair : query) {
      // The opening bracket alone makes the size 1, so a larger size means that a pair is already
      // there and a comma is due.
      if (param2.size() > 1) param2 += ',';
      param2 += utils::CZOLMJsonObjectText().Add(pair.first, pair.second).Object();
    }
    param2 += ']';
  }
  return utils::CZOLMJsonObjectText()
      .AddJson("param1", param1)
      .AddJson("param2", param2)
      .Add("content", content)
      .Add("method", method)
      .Add("url", m_url)
      .Add("transportid", std::to_string(transportId))
      .Text();
}

int APIRegister::HandleAPI(uint32_t transportId, const std::string& method, const std::string& content,
                           const std::vector<std::string>& params, const CAPIQuery& query) {
  return SendRequest(BuildRequest(transportId, method, content, params, query));
}

int APIRegister::SendRequest(const std::string& body) {
  if (!m_owner) return CYM_ERROR_FAILURE;
  return m_owner->SendToProcess(kAPIRequestMessage, body);
}

// ------------------------------------------------------------ registry

CUiExtensionManager& CUiExtensionManager::Instance() {
  // Never destroyed: GUI channels of the service singleton withdraw their
  // records while the process's statics are being destroyed.
  static CUiExtensionManager* instance = new CUiExtensionManager;
  return *instance;
}

CUiExtensionManager::CUiExtensionManager() {
  // The settings are copied at the first Instance() call, so the web server configuration must be
  // filled in before that; later changes to it do not arrive here.
  const CWebServerConfig& config = CWebServerConfig::Instance();
  m_serverIp = config.m_server_ip;
  m_serverPort = config.m_server_port;
  m_httpType = config.m_http_type;
  m_uiUrl = config.m_ui_url;
}

int CUiExtensionManager::RegisterAPI(const std::string& pattern, CMoxGuiClient* client) {
  // Asked before the lock is taken, so the client's code does not run under m_mutex. A null client
  // counts as not being the service.
  const bool fromService = client && client->IsServiceProcess();
  CYMMutexGuard guard(m_mutex);
  auto it = std::find_if(m_apis.begin(), m_apis.end(), [&](const Record& r) { return r->GetUrl() == pattern; });
  if (it != m_apis.end()) {
    // The service's own APIs stay its own.
    if ((*it)->IsFromService() && !fromService && (*it)->GetOwner() != client) return CYM_ERROR_FOUND;
    // The new record goes to the end of the list, so registering a pattern again also moves it
    // behind the others in the order that decides between equal matches. A caller still holding
    // the old record keeps it alive.
    m_apis.erase(it);
  }
  m_apis.push_back(std::make_shared<APIRegister>(pattern, client, fromService));
  return CYM_OK;
}

int CUiExtensionManager::RegisterWebSocket(const std::string& url, CMoxGuiClient* client) {
  CYMMutexGuard guard(m_mutex);
  // Unlike an API pattern, a web socket URL goes to whoever registers it last, whoever had it
  // before.
  m_webSockets[url] = std::make_shared<APIRegister>(url, client);
  return CYM_OK;
}

void CUiExtensionManager::ClearAPIByClient(CMoxGuiClient* client) {
  CYMMutexGuard guard(m_mutex);
  // Records hold the client as a plain pointer and do not keep it alive, so a client has to be
  // withdrawn here before it is destroyed. Its web socket records go too.
  m_apis.erase(std::remove_if(m_apis.begin(), m_apis.end(), [&](const Record& r) { return r->GetOwner() == client; }),
               m_apis.end());
  for (auto it = m_webSockets.begin(); it != m_webSockets.end();) {
    if (it->second->GetOwner() == client) {
      it = m_webSockets.erase(it);
    } else {
      ++it;
    }
  }
}

void CUiExtensionManager::GetAPIList(std::list<CYMString>& out) {
  CYMMutexGuard guard(m_mutex);
  for (const Record& r : m_apis) out.push_back(r->GetUrl());
}

size_t CUiExtensionManager::GetWebSocketCount() {
  CYMMutexGuard guard(m_mutex);
  return m_webSockets.size();
}

bool CUiExtensionManager::IsParameterSegment(const std::string& segment) {
  // "{}" counts as a parameter; a single "{" does not, since its last character is not "}".
  return !segment.empty() && segment.front() == '{' && segment.back() == '}';
}

namespace {

// SplitString_s at "/" as views into `text`.
void SplitPath(const std::string& text, std::vector<std::string_view>& out) {
  // The pieces point into `text` and are valid only as long as it is, which is why MatchFind keeps
  // `path` in a local variable.
  const std::string_view all(text);
  size_t start = 0;
  while (start < all.size()) {
    const size_t at = all.find('/', start);
    if (at == std::string_view::npos) {
      out.push_back(all.substr(start));
      return;
    }
    out.push_back(all.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

CUiExtensionManager::Record CUiExtensionManager::MatchFind(const std::string& target,
                                                           std::vector<std::string>& params, CAPIQuery& query) {
  size_t end = target.size();
  // One slash at the very end is ignored, so "/x/7/" is read like "/x/7". It is cut from the whole
  // target, hence "/x?a=b/" gives "b" as the value of "a".
  if (end > 0 && target[end - 1] == '/') --end;
  const size_t mark = target.find('?');
  const bool hasQuery = mark != std::string::npos && mark < end;
  const std::string path = target.substr(0, hasQuery ? mark : end);
  std::vector<std::string_view> segments;
  segments.reserve(8);
  SplitPath(path, segments);

  Record found;
  {
    CYMMutexGuard guard(m_mutex);
    // Plain pointers are enough here, because the records cannot leave m_apis while the mutex is
    // held. After that the list is not read again until it has been cleared.
    std::vector<const APIRegister*>& candidates = m_candidates;
    candidates.clear();
    for (const Record& r : m_apis)
      if (r->GetSegments().size() == segments.size()) candidates.push_back(r.get());
    // Every segment is compared: a walk that stopped at the first brace-only
    // step would hand /x/7/b to the pattern /x/{id}/a. At each segment the
    // patterns whose own text matches win; only when none does go on those
    // with a brace segment there, in registration order.
    for (size_t i = 0; i < segments.size() && !candidates.empty(); ++i) {
      bool literal = false;
      for (const APIRegister* c : candidates) {
        if (c->GetSegments()[i] == segments[i]) {
          literal = true;
          break;
        }
      }
      size_t kept = 0;
      for (const APIRegister* c : candidates) {
        const std::string& step = c->GetSegments()[i];
        // The list is packed in place; `kept` never passes the element being read, so no candidate
        // is overwritten before its turn.
        if (literal ? step == segments[i] : IsParameterSegment(step)) candidates[kept++] = c;
      }
      candidates.resize(kept);
    }
    if (candidates.empty()) return nullptr;
    // Finds the shared pointer that belongs to the winner. It must be copied under the lock, or
    // another thread could remove the record first.
    for (const Record& r : m_apis) {
      if (r.get() == candidates.front()) {
        found = r;
        break;
      }
    }
  }
  if (!found) return nullptr;
  // The path segments that stand where the pattern has a brace segment and
  // differ from its text.
  const std::vector<std::string>& pattern = found->GetSegments();
  // Runs without the lock, since a record's segments do not change after its construction. Values
  // are appended in path order: /a/5/b/6 against /a/{x}/b/{y} adds "5", then "6".
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (IsParameterSegment(pattern[i]) && segments[i] != pattern[i]) params.emplace_back(segments[i]);
  }

  if (!hasQuery) return found;
  std::vector<std::string> pieces;
  SplitString_s(target.substr(mark + 1, end - mark - 1), pieces, "&");
  for (const std::string& piece : pieces) {
    std::vector<std::string> pair;
    SplitString_s(piece, pair, "=");
    // Only a piece that splits into exactly two parts is stored: from "a=1&b=&c=2=3" only a=1
    // remains. Of a repeated name the last value stays, and the text is stored as received, with
    // no percent decoding.
    if (pair.size() == 2) query[pair[0]] = pair[1];
  }
  return found;
}

}  // namespace zolmservice
}  // namespace zolm
