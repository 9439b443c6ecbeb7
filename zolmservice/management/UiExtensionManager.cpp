#include "zolmservice/management/UiExtensionManager.h"

#include <algorithm>

#include "ZOLMJsonText.h"
#include "zolmservice/management/MoxGuiClient.h"
#include "zolmservice/management/WebServerConfig.h"

namespace zolm {
namespace zolmservice {

namespace {
constexpr uint16_t kAPIRequestMessage = 129;
}  // namespace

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
  if (!m_owner) return CYM_ERROR_FAILURE;
  const std::string body = BuildRequest(transportId, method, content, params, query);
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
  const CWebServerConfig& config = CWebServerConfig::Instance();
  m_serverIp = config.m_server_ip;
  m_serverPort = config.m_server_port;
  m_httpType = config.m_http_type;
  m_uiUrl = config.m_ui_url;
}

int CUiExtensionManager::RegisterAPI(const std::string& pattern, CMoxGuiClient* client) {
  const bool fromService = client && client->IsServiceProcess();
  CYMMutexGuard guard(m_mutex);
  auto it = std::find_if(m_apis.begin(), m_apis.end(), [&](const Record& r) { return r->GetUrl() == pattern; });
  if (it != m_apis.end()) {
    // The service's own APIs stay its own.
    if ((*it)->IsFromService() && !fromService && (*it)->GetOwner() != client) return CYM_ERROR_FOUND;
    m_apis.erase(it);
  }
  m_apis.push_back(std::make_shared<APIRegister>(pattern, client, fromService));
  return CYM_OK;
}

int CUiExtensionManager::RegisterWebSocket(const std::string& url, CMoxGuiClient* client) {
  CYMMutexGuard guard(m_mutex);
  m_webSockets[url] = std::make_shared<APIRegister>(url, client);
  return CYM_OK;
}

void CUiExtensionManager::ClearAPIByClient(CMoxGuiClient* client) {
  CYMMutexGuard guard(m_mutex);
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
  return !segment.empty() && segment.front() == '{' && segment.back() == '}';
}

int CUiExtensionManager::MatchNext(uint32_t index, const std::vector<std::string>& segments,
                                   Candidates& candidates) {
  if (candidates.empty()) return -1;
  Candidates literal, kept;
  for (auto& candidate : candidates) {
    const std::vector<std::string>& pattern = candidate.second;
    if (index >= pattern.size() || index >= segments.size()) continue;
    if (pattern[index] == segments[index]) {
      literal.push_back(candidate);
      kept.push_back(candidate);
    } else if (IsParameterSegment(pattern[index])) {
      kept.push_back(candidate);
    }
  }
  if (kept.empty()) {
    candidates.clear();
    return -1;
  }
  if (literal.empty()) {
    candidates.swap(kept);
    return 1;
  }
  candidates.swap(literal);
  return 0;
}

bool CUiExtensionManager::StringKeyMath(const std::string& pattern, const std::string& path,
                                        std::vector<std::string>& params) {
  std::vector<std::string> patternSegments, pathSegments;
  SplitString_s(pattern, patternSegments, "/");
  SplitString_s(path, pathSegments, "/");
  if (patternSegments.size() != pathSegments.size()) return false;
  for (size_t i = 0; i < patternSegments.size(); ++i) {
    if (IsParameterSegment(patternSegments[i]) && pathSegments[i] != patternSegments[i])
      params.push_back(pathSegments[i]);
  }
  return true;
}

CUiExtensionManager::Record CUiExtensionManager::MatchFind(const std::string& target,
                                                           std::vector<std::string>& params, CAPIQuery& query) {
  std::string text = target;
  if (!text.empty() && text.back() == '/') text.pop_back();
  std::string path = text, queryText;
  const size_t mark = text.find('?');
  if (mark != std::string::npos) {
    path = text.substr(0, mark);
    queryText = text.substr(mark + 1);
  }
  std::vector<std::string> segments;
  SplitString_s(path, segments, "/");

  Candidates candidates;
  {
    CYMMutexGuard guard(m_mutex);
    for (const Record& r : m_apis) {
      std::vector<std::string> pattern;
      SplitString_s(r->GetUrl(), pattern, "/");
      if (pattern.size() == segments.size()) candidates.emplace_back(r, std::move(pattern));
    }
  }
  // Every segment is compared: a walk that stopped at the first brace-only
  // step would hand /x/7/b to the pattern /x/{id}/a.
  for (uint32_t i = 0; i < segments.size(); ++i) {
    if (MatchNext(i, segments, candidates) < 0) return nullptr;
  }
  if (candidates.empty()) return nullptr;
  Record found = candidates.front().first;
  StringKeyMath(found->GetUrl(), path, params);

  std::vector<std::string> pieces;
  SplitString_s(queryText, pieces, "&");
  for (const std::string& piece : pieces) {
    std::vector<std::string> pair;
    SplitString_s(piece, pair, "=");
    if (pair.size() == 2) query[pair[0]] = pair[1];
  }
  return found;
}

}  // namespace zolmservice
}  // namespace zolm
