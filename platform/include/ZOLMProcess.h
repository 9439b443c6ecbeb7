// The shared record of one managed process: name and paths, pid and
// process number, counters, pending operation and state, and the
// descriptive texts of an application.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

class CZOLMProcess {
 public:
  CZOLMProcess() = default;

  const CYMString& GetProcessName() const { return m_processname; }
  const CYMString& GetProcessPath() const { return m_processpath; }
  int GetPid() const { return m_pid; }
  uint16_t GetPno() const { return m_pno; }
  unsigned GetBootFlag() const { return m_bootflag; }
  unsigned GetRestartCount() const { return m_restartcount; }
  unsigned GetSysbootflags() const { return m_sysprocessflag; }
  const CYMString& GetProcessoperation() const { return m_processoperation; }
  const CYMString& GetOperationstate() const { return m_operationstate; }
  const CYMString& GetVersion() const { return m_version; }
  const CYMString& GetCategory() const { return m_category; }
  const CYMString& GetOrigin() const { return m_origin; }
  const CYMString& GetTitle() const { return m_title; }
  const CYMString& GetDesc() const { return m_desc; }
  const CYMString& GetURL() const { return m_url; }
  const CYMString& GetIsApp() const { return m_isapp; }
  const CYMString& GetJsonParam() const { return m_jsonparam; }

  void SetProcessName(const CYMString& v) { m_processname = v; }
  void SetProcessPath(const CYMString& v) { m_processpath = v; }
  void SetPid(int v) { m_pid = v; }
  void SetBootFlag(unsigned v) { m_bootflag = v; }
  void SetRestartCount(unsigned v) { m_restartcount = v; }
  void SetSysbootflags(unsigned v) { m_sysprocessflag = v; }
  void SetProcessoperation(const CYMString& v) { m_processoperation = v; }
  void SetOperationstate(const CYMString& v) { m_operationstate = v; }
  void SetVersion(const CYMString& v) { m_version = v; }
  void SetCategory(const CYMString& v) { m_category = v; }
  void SetOrigin(const CYMString& v) { m_origin = v; }
  void SetTitle(const CYMString& v) { m_title = v; }
  void SetDesc(const CYMString& v) { m_desc = v; }
  void SetURL(const CYMString& v) { m_url = v; }
  void SetIsApp(const CYMString& v) { m_isapp = v; }
  void SetJsonParam(const CYMString& v) { m_jsonparam = v; }

  // Takes each known member that is present and of its kind (a string for
  // texts, a JSON integer for numbers); any other member value leaves its
  // field as it was. "jsonparam" is kept as styled JSON text and its string
  // members fill the descriptive texts. A value that is not an object
  // changes nothing.
  void FromJson(const Json::Value& json);
  // The string members of the parameters text, then the record's own
  // members over them. Parameters that do not parse leave `out` unchanged.
  void ToJson(Json::Value& out) const;

 private:
  CYMString m_processname;
  CYMString m_processpath;
  CYMString m_projectpath;
  int32_t m_pid = -1;
  uint16_t m_pno = 0;
  uint32_t m_bootflag = 0;
  uint32_t m_restartcount = 0;
  uint32_t m_sysprocessflag = 0;
  CYMString m_processoperation;
  CYMString m_operationstate;
  CYMString m_autorestart;
  CYMString m_version;
  CYMString m_category;
  CYMString m_origin;
  CYMString m_title;
  CYMString m_desc;
  CYMString m_url;
  CYMString m_jsonparam;
  CYMString m_isapp;
};

}  // namespace utils
}  // namespace zolm
