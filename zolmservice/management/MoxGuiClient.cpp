#include "zolmservice/management/MoxGuiClient.h"

#include <json/json.h>

#include <cstdlib>

#include "ZOLMJsonFlat.h"
#include "ZOLMRegister.h"
#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/management/MoxGui.h"
#include "zolmservice/management/UiExtensionManager.h"

namespace zolm {
namespace zolmservice {

namespace {

// A present, non-null member as text; false when absent or null.
bool Text(const Json::Value& body, const char* key, std::string& out) {
  const Json::Value& v = body[key];
  if (v.isNull()) return false;
  if (v.isString()) {
    out = v.asString();
  } else if (v.isConvertibleTo(Json::stringValue)) {
    out = v.asString();
  } else {
    out = v.toStyledString();
  }
  return true;
}

// A message's members. Read without a value tree when the text has the
// plain shape and no array member (every answer to a request has it): its
// members are then strings or null, and each reading below gives what it
// gives on the tree.
class CMessageBody {
 public:
  bool Parse(const char* data, size_t length) {
    thread_local utils::CZOLMJsonFlatObject flat;
    m_flat = &flat;
    m_isFlat = flat.Parse(data, length) && !flat.HasArray();
    if (m_isFlat) return true;
    return utils::zolm_parse_json(data, data + length, m_tree) && m_tree.isObject();
  }
  // A present, non-null member as text (numbers and flags in their text
  // form, others styled); false when absent or null.
  bool Text(const char* key, std::string& out) const {
    return m_isFlat ? m_flat->Text(key, out) : zolmservice::Text(m_tree, key, out);
  }
  // A member as it stands: a string's text, other values styled.
  bool Raw(const char* key, std::string& out) const {
    if (m_isFlat) return m_flat->Text(key, out);
    const Json::Value& v = m_tree[key];
    if (v.isNull()) return false;
    out = v.isString() ? v.asString() : v.toStyledString();
    return true;
  }
  // A member that is a number (a flat body holds none).
  bool Int(const char* key, int& out) const {
    if (m_isFlat) return false;
    const Json::Value& v = m_tree[key];
    if (v.isNull() || !v.isConvertibleTo(Json::intValue)) return false;
    out = v.asInt();
    return true;
  }

 private:
  const utils::CZOLMJsonFlatObject* m_flat = nullptr;
  bool m_isFlat = false;
  Json::Value m_tree;
};

// Connection ids are unsigned decimal texts; a text without digits is 0.
bool TransportId(const CMessageBody& body, uint32_t& out) {
  std::string text;
  if (!body.Text("transportid", text)) return false;
  out = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
  return true;
}

bool Text(const CMessageBody& body, const char* key, std::string& out) { return body.Text(key, out); }

bool Type(const CMessageBody& body, int& out) { return body.Int("type", out); }

}  // namespace

CMoxGuiClient::CMoxGuiClient(CMoxGui& gui, CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the web server", endpoint), m_gui(gui) {}

CMoxGuiClient::~CMoxGuiClient() {
  m_gui.GetWebServer().ForgetAnswerer(this);
  m_gui.ClearDefByClient(this);
  m_gui.ClearPathByClient(this);
  m_gui.ClearTagByClient(this);
  CUiExtensionManager::Instance().ClearAPIByClient(this);
}

bool CMoxGuiClient::IsServiceProcess() const {
  // Decided by the link, never by the pid a registering process claims.
  return m_endpoint && m_endpoint->IsServiceOwnLink();
}

bool CMoxGuiClient::IsAnswerOfMine(uint16_t type, uint32_t id) {
  if (m_gui.GetWebServer().TakeAnswerer(id, this)) return true;
  CYM_TRACE(1, "CMoxGuiClient::OnZOLMMessage, " << type << " for connection " << id
                                                 << ", whose request this process was not given: dropped");
  return false;
}

int CMoxGuiClient::SendToProcess(uint16_t type, const std::string& body) {
  if (!m_endpoint) return CYM_ERROR_FAILURE;
  return m_endpoint->SendZOLMMessage(type, 0, body.data(), body.size());
}

int CMoxGuiClient::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  ++m_count;
  if (type < 127 || type > 184) return CYM_ERROR_FAILURE;
  CMessageBody body;
  if (!data || !length || !body.Parse(data, length)) return CYM_ERROR_FAILURE;
  std::string url, content, name, code, status;
  uint32_t id = 0;
  int docType = 0;
  switch (type) {
    case 127:
      if (!Text(body, "url", url)) break;
      if (CUiExtensionManager::Instance().RegisterAPI(url, this) != CYM_OK) {
        CYM_TRACE(0, "CMoxGuiClient::OnZOLMMessage, " << utils::ZOLMPrintableText(url)
                                                       << " belongs to the service, not registered");
        return CYM_ERROR_FOUND;
      }
      return CYM_OK;
    case 128:
      if (!Text(body, "transportid", url) || !Text(body, "strcontent", content)) break;
      if (!IsAnswerOfMine(type, static_cast<uint32_t>(strtoul(url.c_str(), nullptr, 10)))) return CYM_OK;
      m_gui.SendAPIResponse(url, content);
      return CYM_OK;
    case 130:
      if (!Text(body, "name", name) || !Text(body, "description", content) || !Type(body, docType)) break;
      m_gui.AddAPITag(docType, std::string(data, length), this);
      return CYM_OK;
    case 131:
      if (!Text(body, "name", name) || !Type(body, docType)) break;
      m_gui.RemoveAPITag(docType, std::string(data, length));
      return CYM_OK;
    case 132:
    case 134:
      if (!Text(body, "name", name) || !Text(body, "content", content) || !Type(body, docType)) break;
      if (type == 132) {
        m_gui.AddAPIPath(docType, name, content, this);
      } else {
        m_gui.AddAPIDef(docType, name, content, this);
      }
      return CYM_OK;
    case 133:
    case 135:
      if (!Text(body, "name", name) || !Type(body, docType)) break;
      if (type == 133) {
        m_gui.RemoveAPIPath(docType, name);
      } else {
        m_gui.RemoveAPIDef(docType, name);
      }
      return CYM_OK;
    case 136: {
      std::string broadcast;
      if (!body.Raw("strjson", broadcast)) break;
      if (!broadcast.empty()) m_gui.OnWebSocketRequest(broadcast);
      return CYM_OK;
    }
    case 143:
      if (!TransportId(body, id)) break;
      if (!IsAnswerOfMine(type, id)) return CYM_OK;
      m_gui.ClearHttpSession(id);
      return CYM_OK;
    case 144:
      if (!TransportId(body, id) || !Text(body, "code", code) || !Text(body, "status", status) ||
          !Text(body, "content", content))
        break;
      if (!IsAnswerOfMine(type, id)) return CYM_OK;
      m_gui.SendHttpResponse(id, code, status, content);
      return CYM_OK;
    case 183:
      if (!TransportId(body, id) || !Text(body, "strcontent", content)) break;
      m_gui.SendWebSocket(content, id);
      return CYM_OK;
    case 184:
      if (!Text(body, "url", url)) break;
      CUiExtensionManager::Instance().RegisterWebSocket(url, this);
      return CYM_OK;
    default:
      break;
  }
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
