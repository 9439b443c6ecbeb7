// The five elements that act on SSH and NETCONF objects a script holds,
// written against the module interface (IXmlElementExecute) and reaching
// the engine only through IXmlContextExecute:
//
//   "netconf-auth-response", "ssh-auth-response"  decide a pending login:
//       "channelid" (the login event's) names it, and only a "result" that
//       evaluates to the text "0" admits it
//   "netconf-disconnect", "ssh-disconnect"         end one session; 0 once
//       the object is found
//   "ssh-send"                                     the body child's content,
//       else "content", else the block that the value of "msgblock" names
//
// "object" names the variable (not evaluated; "thisclass." names a class
// member); a variable that holds no object of the element's class gives
// CYM_ERROR_FAILURE.
#pragma once

#include <vector>

#include "markvm/IXmlElementExecute.h"

namespace markvm {

// What the five share: the attribute texts, kept raw under their names.
class CXmlObjectElementExecute : public IXmlElementExecute {
 public:
  void OnStartElement(const XMLParams& attributes) override;
  void OnEndElement(const CYMString&) override {}
  void OnCharacterData(const CYMString&) override {}

 protected:
  // The element's attribute names in field order.
  virtual const std::vector<const char*>& Names() const = 0;
  // The raw text of field `field` (empty before the start tag).
  const CYMString& Text(size_t field) const;

 private:
  std::vector<CYMString> m_texts;
};

// "netconf-auth-response" and "ssh-auth-response" on the object class Obj.
template <class Obj>
class CXmlAuthResponseT : public CXmlObjectElementExecute {
 public:
  explicit CXmlAuthResponseT(const char* tag) : m_tag(tag) {}
  long Execute(IXmlContextExecute* context) override;
  CYMString GetElementName() override { return m_tag; }
  CYMString GetHelp() override;

 protected:
  const std::vector<const char*>& Names() const override;

 private:
  const char* m_tag;
};

// "netconf-disconnect" and "ssh-disconnect" on the object class Obj.
template <class Obj>
class CXmlSessionDisconnectT : public CXmlObjectElementExecute {
 public:
  explicit CXmlSessionDisconnectT(const char* tag) : m_tag(tag) {}
  long Execute(IXmlContextExecute* context) override;
  CYMString GetElementName() override { return m_tag; }
  CYMString GetHelp() override;

 protected:
  const std::vector<const char*>& Names() const override;

 private:
  const char* m_tag;
};

class CNetconfClientObj;
class CSSHServerObj;

class CXmlNetconfAuthResponse : public CXmlAuthResponseT<CNetconfClientObj> {
 public:
  CXmlNetconfAuthResponse() : CXmlAuthResponseT("netconf-auth-response") {}
  IXmlElementExecute* Clone() override;
};

class CXmlNetconfDisconnect : public CXmlSessionDisconnectT<CNetconfClientObj> {
 public:
  CXmlNetconfDisconnect() : CXmlSessionDisconnectT("netconf-disconnect") {}
  IXmlElementExecute* Clone() override;
};

class CXmlSSHAuthResponse : public CXmlAuthResponseT<CSSHServerObj> {
 public:
  CXmlSSHAuthResponse() : CXmlAuthResponseT("ssh-auth-response") {}
  IXmlElementExecute* Clone() override;
};

class CXmlSSHDisconnect : public CXmlSessionDisconnectT<CSSHServerObj> {
 public:
  CXmlSSHDisconnect() : CXmlSessionDisconnectT("ssh-disconnect") {}
  IXmlElementExecute* Clone() override;
};

class CXmlSSHSend : public CXmlObjectElementExecute {
 public:
  long Execute(IXmlContextExecute* context) override;
  CYMString GetElementName() override { return "ssh-send"; }
  CYMString GetHelp() override;
  IXmlElementExecute* Clone() override;

 protected:
  const std::vector<const char*>& Names() const override;
};

}  // namespace markvm
