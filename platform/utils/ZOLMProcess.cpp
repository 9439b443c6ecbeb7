/*
 * Moves a process description between JSON and the fields of CZOLMProcess. Reading is lenient: a
 * member that is absent or of the wrong kind leaves its field as it was, so FromJson can be laid
 * over earlier values. The nested jsonparam value is kept whole as text and, if it is an object,
 * also picked apart into fields. ToJson parses that text again and spreads its string members over
 * the output.
 */
#include "ZOLMProcess.h"

#include <memory>

#include "ZOLMJsonTarget.h"
#include "ZOLMUtils.h"

namespace zolm {
namespace utils {

namespace {

bool IsJsonInteger(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }

// The integer's bits, whatever its JSON kind (asLargestInt would throw for
// an unsigned value above the signed range).
uint64_t JsonIntegerBits(const Json::Value& v) {
  return v.type() == Json::uintValue ? static_cast<uint64_t>(v.asLargestUInt())
                                     : static_cast<uint64_t>(v.asLargestInt());
}

void TakeString(const Json::Value& obj, const char* key, CYMString& field) {
  if (!obj.isMember(key)) return;
  const Json::Value& v = obj[key];
  if (v.isString()) field = v.asString();
}

template <class T>
void TakeInteger(const Json::Value& obj, const char* key, T& field) {
  if (!obj.isMember(key)) return;
  const Json::Value& v = obj[key];
  // A negative number survives the detour through unsigned bits: -1 becomes 64 one bits, which a
  // signed 32-bit field reads as -1 again.
  if (IsJsonInteger(v)) field = static_cast<T>(JsonIntegerBits(v));
}

}  // namespace

void CZOLMProcess::FromJson(const Json::Value& json) {
  if (!json.isObject()) return;
  TakeString(json, "processname", m_processname);
  TakeString(json, "procfullpath", m_processpath);
  TakeString(json, "projectpath", m_projectpath);
  TakeInteger(json, "pid", m_pid);
  TakeInteger(json, "pno", m_pno);
  TakeInteger(json, "bootflag", m_bootflag);
  TakeInteger(json, "restartcount", m_restartcount);
  TakeInteger(json, "sysprocessflag", m_sysprocessflag);
  TakeString(json, "processoperation", m_processoperation);
  TakeString(json, "operationstate", m_operationstate);
  TakeString(json, "isapp", m_isapp);

  // A null jsonparam counts as absent and keeps the earlier text. An array or a plain value
  // replaces the text but fills none of the fields below.
  if (json.isMember("jsonparam") && !json["jsonparam"].isNull()) {
    const Json::Value& param = json["jsonparam"];
    m_jsonparam = zolm_styled_json(param);
    if (param.isObject()) {
      TakeString(param, "Version", m_version);
      TakeString(param, "Category", m_category);
      TakeString(param, "Origin", m_origin);
      TakeString(param, "Title", m_title);
      TakeString(param, "Desc", m_desc);
      TakeString(param, "URL", m_url);
      TakeString(param, "AutoRestart", m_autorestart);
    }
  }
}

void CZOLMProcess::ToJson(Json::Value& out) const {
  if (!IsJsonObjectTarget(out)) return;
  if (!m_jsonparam.empty()) {
    Json::Value param;
    std::string errors;
    bool ok = false;
    try {
      ok = zolm_parse_json(m_jsonparam.data(), m_jsonparam.data() + m_jsonparam.size(), param, &errors);
    } catch (const std::exception& e) {
      // An exception joins the same failure path as a false return, so neither gets past this
      // method.
      errors = e.what();
    }
    if (!ok) {
      CYM_TRACE(1, "CZOLMProcess::ToJson, parameters of " << m_processname << " do not parse: " << errors);
      // Leaves before any member is written, so out stays as the caller passed it.
      return;
    }
    if (param.isObject()) {
      for (const std::string& name : param.getMemberNames()) {
        // Numbers, booleans and nested values are skipped here and live on just in the m_jsonparam
        // text.
        if (param[name].isString()) out[name] = param[name];
      }
    }
  }
  // The fixed members come after the parameters so that they win: a parameter named "pid" is
  // overwritten by the real process id.
  out["processname"] = m_processname;
  out["procfullpath"] = m_processpath;
  out["projectpath"] = m_projectpath;
  out["pid"] = static_cast<Json::Int>(m_pid);
  out["sysprocessflag"] = static_cast<Json::UInt>(m_sysprocessflag);
  out["bootflag"] = static_cast<Json::UInt>(m_bootflag);
  out["restartcount"] = static_cast<Json::UInt>(m_restartcount);
  out["processoperation"] = m_processoperation;
  out["operationstate"] = m_operationstate;
}

}  // namespace utils
}  // namespace zolm
