// Engine events: a named occurrence with parameters and data, addressed to a
// bundle and, for a class event, to one of its class objects.
#pragma once

#include "markvm/ValueObject.h"
#include "markvm/XmlParams.h"

namespace markvm {

// Kind 2 ("event"). Made with CreateDataType(OBJ_EVENT) and handed back with
// DestroyGC; the creator fills it and hands it on, and whoever it is handed
// to owns it. Lives on its engine's thread.
//
// The parameters are held as texts and the two blocks as message-block
// chains; the script-visible forms (the params and message-block values, the
// JavaScript "event" object) are built over them by the value kinds and the
// JavaScript runtime.
class CXmlEvent : public CValueObject {
 public:
  explicit CXmlEvent(IValueEngine* engine);
  // Copies every field; the blocks are duplicated. The copy is a new,
  // unregistered value.
  CXmlEvent(const CXmlEvent& other);
  CXmlEvent& operator=(const CXmlEvent&) = delete;
  ~CXmlEvent() override;

  // 0 for a plain event, 5 for a SOAP event, 8 for a mail event.
  virtual int GetType() const { return 0; }

  // The text of a parameter, empty when it is missing; CYM_OK.
  virtual int GetParam(const char* name, CYMString& value);
  // Adds or replaces a text parameter; CYM_OK.
  int SetParam(const CYMString& name, const CYMString& value);
  int SetParam(const char* name, const char* value);
  // Replaces every parameter by a copy of `params`; CYM_OK.
  int SetParam(const XMLParams& params);
  // Takes every entry of `params`, which keeps what the event held before.
  void TakeParams(XMLParams& params) { m_params.Swap(params); }
  bool HasValue(const CYMString& name) const;
  const XMLParams& GetParams() const { return m_params; }

  int GetSessionID(uint64_t& id) const {
    id = m_sessionId;
    return CYM_OK;
  }
  void SetSessionID(uint64_t id) { m_sessionId = id; }
  const CYMString& GetName() const { return m_name; }
  void SetName(const CYMString& name) { m_name = name; }
  // A copy of the name.
  CYMString GenerateTransaction() const { return m_name; }

  // The data that came with the event: the chain, or null. The Add forms
  // append a duplicate of a block, or a chain that the event then owns.
  CYMMessageBlock* GetMessageBlock() const { return m_block; }
  void AddMessageBlock(CYMMessageBlock& block);
  void AddMessageBlock(CYMMessageBlock* chain);
  CYMMessageBlock* GetPayloadMessageBlock() const { return m_payload; }
  void AddPayloadMessageBlock(CYMMessageBlock& block);
  void AddPayloadMessageBlock(CYMMessageBlock* chain);

  // The class object whose handler the event is for (kind 6); null for a
  // plain event. Not owned.
  CValueObject* GetClassObject() const { return m_classObject; }
  void SetClassObject(CValueObject* object) { m_classObject = object; }
  // The host's cookie, handed on unchanged.
  void* GetCookie() const { return m_cookie; }
  void SetCookie(void* cookie) { m_cookie = cookie; }

  // Empties the blocks and the parameters and drops the class object and the
  // cookie, so a reissued event is neither a class event nor carries a
  // cookie unless its creator sets them.
  void Clear() override;
  // A new JavaScript "event" object standing for this event.
  JSObject* GetJSObject(JSContext* cx) override;
  void Dump() {}

 private:
  static void Append(CYMMessageBlock*& slot, CYMMessageBlock* chain);

  uint64_t m_sessionId = static_cast<uint64_t>(-1);
  CYMString m_name;
  CYMMessageBlock* m_block = nullptr;
  CYMMessageBlock* m_payload = nullptr;
  XMLParams m_params;
  CValueObject* m_classObject = nullptr;
  void* m_cookie = nullptr;
};

// An event named when it is made.
class CXmlMailEvent : public CXmlEvent {
 public:
  CXmlMailEvent(IValueEngine* engine, const CYMString& name);
  int GetType() const override { return 8; }
  // A new mail event with the same name and nothing else.
  CXmlMailEvent* Clone() const;
};

// An event whose parameters come from a SOAP message.
class CXmlSoapEvent : public CXmlEvent {
 public:
  explicit CXmlSoapEvent(IValueEngine* engine);
  CXmlSoapEvent(const CXmlSoapEvent& other) = default;
  // Assignment changes nothing; any two SOAP events compare equal.
  CXmlSoapEvent& operator=(const CXmlSoapEvent&) { return *this; }
  bool operator==(const CXmlSoapEvent&) const { return true; }
  bool operator!=(const CXmlSoapEvent&) const { return false; }

  int GetType() const override { return 5; }
  CXmlSoapEvent* Clone() const { return new CXmlSoapEvent(*this); }

  // Sets "Header.FROM", "Header.TO", "Method", "Action", "SSeq",
  // "ConferenceID" and "Params" from the message (empty when absent); a
  // non-empty "Params" is split into parameters and then emptied. CYM_OK, or the
  // reader's non-zero result with nothing set.
  int ParseMsgToParams(const CYMString& text);
  // One parameter per line "name = value": lines beginning with "#" are
  // skipped; the name is trimmed of spaces and tabs, the value after the
  // first "=" is kept as it is; a line without "=" is a name with the empty
  // value; a line with an empty name is skipped; a later line replaces an
  // earlier one of the same name. Lines of any length are read whole.
  void parserSoapParames(const CYMString& text);
};

}  // namespace markvm
