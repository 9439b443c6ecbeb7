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

#include <new>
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

// An element with the tag Tag on the object class Obj (named by its first
// attribute, "object"); Action gives its attribute names, its usage and its
// step on the object.
template <class Obj, class Action, const char* Tag>
class CXmlObjectActionT : public CXmlObjectElementExecute {
 public:
  long Execute(IXmlContextExecute* context) override;
  CYMString GetElementName() override { return Tag; }
  CYMString GetHelp() override;
  IXmlElementExecute* Clone() override { return new (std::nothrow) CXmlObjectActionT(*this); }

 protected:
  const std::vector<const char*>& Names() const override;
};

class CNetconfClientObj;
class CSSHServerObj;
struct SAuthResponseAction;  // "netconf-auth-response" and "ssh-auth-response"
struct SDisconnectAction;    // "netconf-disconnect" and "ssh-disconnect"

inline constexpr char kNetconfAuthResponseTag[] = "netconf-auth-response";
inline constexpr char kNetconfDisconnectTag[] = "netconf-disconnect";
inline constexpr char kSSHAuthResponseTag[] = "ssh-auth-response";
inline constexpr char kSSHDisconnectTag[] = "ssh-disconnect";

using CXmlNetconfAuthResponse = CXmlObjectActionT<CNetconfClientObj, SAuthResponseAction, kNetconfAuthResponseTag>;
using CXmlNetconfDisconnect = CXmlObjectActionT<CNetconfClientObj, SDisconnectAction, kNetconfDisconnectTag>;
using CXmlSSHAuthResponse = CXmlObjectActionT<CSSHServerObj, SAuthResponseAction, kSSHAuthResponseTag>;
using CXmlSSHDisconnect = CXmlObjectActionT<CSSHServerObj, SDisconnectAction, kSSHDisconnectTag>;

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
