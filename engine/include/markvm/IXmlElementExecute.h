// The module interface of the engine: what an extension module implements
// to add a script tag (IXmlElementExecute), what the engine offers it while
// the element runs (IXmlContextExecute), and the process-wide register
// through which module elements reach every engine (IXmlElementRegister).
#pragma once

#include <cstdint>

#include "markvm/ValueObject.h"
#include "markvm/XmlParams.h"
#include "moxbase/moxbase.h"

namespace markvm {

class IMarkVm;
class IXmlContext;
class IXmlContextExecute;

// One module element. Not reference counted: whoever holds it deletes it.
// The engine wraps it in an element of its page tree and calls it on that
// engine's thread only.
class IXmlElementExecute {
 public:
  virtual ~IXmlElementExecute() = default;

  // The element's work: 0 for success, any other code (as a rule
  // CYM_ERROR_FAILURE) for failure. `context` is valid during the call only.
  virtual long Execute(IXmlContextExecute* context) = 0;
  // The name used in diagnostics.
  virtual CYMString GetElementName() = 0;
  // The element's attributes from the script, raw (nothing evaluated).
  virtual void OnStartElement(const XMLParams& attributes) = 0;
  virtual void OnEndElement(const CYMString& name) = 0;
  // One piece of the element's text; a text may come in several pieces.
  virtual void OnCharacterData(const CYMString& text) = 0;
  virtual CYMString GetHelp() = 0;
  // A new element of the same kind, owned by the caller. Every clone gets
  // its own attributes through OnStartElement, so it need not copy them.
  virtual IXmlElementExecute* Clone() = 0;
};

// The factory a module exports for its tag: "markvm_dynamic_init_" followed
// by the tag, a plain function without arguments returning a new element.
typedef IXmlElementExecute* (*MarkVmDynamicInit)();

// The engine services a module element may use during its Execute, on the
// context it runs in. Expressions are resolved as the engine's own
// elements resolve attributes (a variable name gives the variable, any other
// text is evaluated as JavaScript); the value operations name a variable
// and never evaluate anything.
class IXmlContextExecute {
 public:
  virtual ~IXmlContextExecute() = default;

  // The context and its engine; null outside an Execute.
  virtual IXmlContext* GetXMLContext() = 0;
  virtual IMarkVm* GetMarkVm() = 0;
  // The expression's value as a number, its low 32 bits in `out`: 0, else a
  // failure code (`out` unchanged).
  virtual int String2UInt32(const CYMString& expression, uint32_t& out) = 0;
  virtual uint64_t GetCurrentSessionId() = 0;
  // The class object whose method runs; 0 outside a class.
  virtual uint64_t GetCurrentClassObjectId() = 0;
  // The content of the element's first child when that is a body element
  // ("jsonbody", "xmlbody", "soapbody", "httpcontent", "applicationdata").
  virtual CYMString GetContent() = 0;
  // The expression's value as a text; empty when it does not resolve.
  virtual CYMString StringEvaluate(const CYMString& expression) = 0;
  // The chain of the message-block value the expression names (it stays the
  // value's): 0, else CYM_ERROR_FAILURE.
  virtual int GetMessageBlock(const CYMString& expression, CYMMessageBlock** out) = 0;
  // Adds every entry of the parameter set the expression names to `out` as
  // text: 0, else CYM_ERROR_FAILURE.
  virtual int GetParams(const CYMString& expression, XMLParams& out) = 0;
  // Value operations on the variable `name` ("thisclass." names a member of
  // the current class object): 0, else CYM_ERROR_FAILURE with nothing
  // changed (no such variable, or one of another kind).
  // A string variable takes the text.
  virtual int SetValue(const CYMString& name, const CYMString& text) = 0;
  // An integer variable of any width takes the number.
  virtual int SetValue(const CYMString& name, long value) = 0;
  // An object variable holds `object` from now on (one reference).
  virtual int SetValue(const CYMString& name, CYMAutoPtr<IXmlObjectType>& object) = 0;
  virtual int GetValue(const CYMString& name, CYMString& out) = 0;
  virtual int GetValue(const CYMString& name, long& out) = 0;
  // The holder of an object a module stored with SetValue, with one more
  // reference.
  virtual int GetValue(const CYMString& name, CYMAutoPtr<IXmlObjectType>& out) = 0;
  // The value an object variable holds (null when it holds none), without
  // a reference.
  virtual int GetObjectHoldDataType(const CYMString& name, IXmlObjectType*& out) = 0;
};

// The process-wide register of module elements. Engines copy it into their
// tag tables at their first parse; a registration made after that does not
// reach an engine that has parsed already. Safe from any thread.
class IXmlElementRegister {
 public:
  // Registers `element` under `name`; the register owns it from then on.
  // CYM_ERROR_FAILURE when the name is held already (or `element` is null):
  // the element then stays the caller's.
  virtual int RegisterElementExecute(const CYMString& name, IXmlElementExecute* element) = 0;
  virtual ~IXmlElementRegister() = default;

  // The register, made on first use and kept until the process ends.
  static IXmlElementRegister* Instance();
};

}  // namespace markvm
