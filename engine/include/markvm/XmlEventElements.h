// The elements by which scripts talk through events: "raise" queues a new
// event for a bundle of the same engine (or a class object), "forward"
// hands the event being handled on to another bundle. The "wait" element
// is declared with the statements.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

// "raise": the event goes out through the engine's own queue, so its
// handler runs after the raising step loop has returned to the engine.
class CXmlRaise : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_RAISE, "raise")

  const CYMString& get_event() const { return m_event; }
  void set_event(const CYMString& event) { m_event = event; }
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_params() const { return m_params; }
  void set_params(const CYMString& params) { m_params = params; }
  // The "messageblock" expression.
  const CYMString& get_data() const { return m_data; }
  void set_data(const CYMString& data) { m_data = data; }
  // The "bundleid" expression.
  const CYMString& get_sessionid() const { return m_sessionId; }
  void set_sessionid(const CYMString& id) { m_sessionId = id; }
  // The "targetclass" variable name.
  const CYMString& get_class() const { return m_class; }
  void set_class(const CYMString& name) { m_class = name; }
  const CYMString& get_detachclass() const { return m_detachClass; }
  void set_detachclass(const CYMString& detach) { m_detachClass = detach; }

  // Makes and queues the event: CYM_OK, or CYM_ERROR_FAILURE (no name, a reserved name, a
  // target class that is no class object, a bundle id that names no bundle,
  // parameters or a message block of the wrong kind) or an evaluation's code.
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_event;
  CYMString m_name;
  CYMString m_params;
  CYMString m_data;
  CYMString m_sessionId;
  CYMString m_class;
  CYMString m_detachClass;
};

// "forward": the handled event, with the parameter "sourcebundle" set to
// the forwarding bundle's id, is queued for the bundle "bundleid"; the
// forwarding context no longer holds it. A bundle id that names no bundle
// forwards nothing.
class CXmlForward : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_FORWARD, "forward")

  const CYMString& get_sessionid() const { return m_sessionId; }
  void set_sessionid(const CYMString& id) { m_sessionId = id; }
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_sessionId;
};

}  // namespace markvm
