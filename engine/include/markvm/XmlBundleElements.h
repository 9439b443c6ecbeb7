// The elements that manage the bundles of the script's own engine: start
// one from a page, end one, and send one its activation events.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

// Common part: the "bundleid" expression and the begin step that does the
// element's work at once.
class CXmlBundleElement : public CXmlElement {
 public:
  const CYMString& get_sessionid() const { return m_sessionId; }
  void set_sessionid(const CYMString& id) { m_sessionId = id; }
  int ExecBegin(CXmlContext* context) override;

 protected:
  // The trace line of a failing begin step.
  virtual const char* ErrorLine() const = 0;
  // The evaluated bundle id: CYM_OK, or the evaluation's code.
  int EvaluateId(CXmlContext* context, uint64_t& out) const;
  void DumpFields(const char* className, unsigned indent, std::ostream& os) const;

  CYMString m_sessionId;
};

// "createbundle": loads and starts the page "src" as a new bundle under the
// id "bundleid" (its top level, its "main" and its "bundleapp.startup"
// handler run before the step returns). CYM_ERROR_FOUND for an id in use.
class CXmlCreateBundle : public CXmlBundleElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_CREATEBUNDLE, "newsession")

  const CYMString& get_src() const { return m_src; }
  void set_src(const CYMString& src) { m_src = src; }
  const CYMString& get_params() const { return m_params; }
  void set_params(const CYMString& params) { m_params = params; }
  int Execute(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 protected:
  const char* ErrorLine() const override { return "new session element exec error"; }

 private:
  CYMString m_src;
  CYMString m_params;
};

// "destroybundle": runs the bundle's "~bundleapp.shutdown" handler, then
// deletes it. A bundle whose step is running (the destroying one, or one
// that is creating or destroying a bundle further in) is refused.
class CXmlDestroyBundle : public CXmlBundleElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DESTROYBUNDLE, "deletesession")

  int Execute(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 protected:
  const char* ErrorLine() const override { return "delete session element exec error"; }
};

// "activebundle" / "deactivebundle": queue "bundleapp.active" or
// "~bundleapp.deactive" for the bundle.
class CXmlActiveBundle : public CXmlBundleElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ACTIVEBUNDLE, "activebundle")

  int Execute(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 protected:
  const char* ErrorLine() const override { return "active bundle xml element exec error"; }
};

class CXmlDeactiveBundle : public CXmlBundleElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_DEACTIVEBUNDLE, "deactivebundle")

  int Execute(CXmlContext* context) override;
  void Dump(unsigned indent, std::ostream& os) const override;

 protected:
  const char* ErrorLine() const override { return "deactivebundle element exec error"; }
};

}  // namespace markvm
