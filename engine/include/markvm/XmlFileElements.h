// Access to the local file system of the process that runs the engine:
// "file" reads, appends, makes folders and deletes; "readdir" lists the
// sub-folders of a folder. Both work in their end step and block the engine
// thread while the file system works.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

class CXmlFile : public CXmlStateObject {
 public:
  MARKVM_ELEMENT_KIND(ELEM_FILE, "file")

  const CYMString& get_method() const { return m_method; }
  void set_method(const CYMString& method) { m_method = method; }
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_data() const { return m_data; }
  void set_data(const CYMString& data) { m_data = data; }
  // "readfile" replaces what the message-block variable "data" held with the
  // file's bytes; "writefile" appends the message block "data" to the file
  // (made when missing); "mkdir" makes the folder (an existing folder is no
  // failure); "deletefile" deletes the file or the folder with its content
  // (a missing path is no failure). CYM_ERROR_FAILURE, or an evaluation's code.
  int Execute(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_method;
  CYMString m_name;
  CYMString m_data;
};

class CXmlReadDir : public CXmlStateObject {
 public:
  MARKVM_ELEMENT_KIND(ELEM_READDIR, "readdir")

  const CYMString& get_dir() const { return m_dir; }
  void set_dir(const CYMString& dir) { m_dir = dir; }
  const CYMString& get_list() const { return m_list; }
  void set_list(const CYMString& list) { m_list = list; }
  // Appends the name of every sub-folder of "dir" to the list variable
  // "list" as a string value (a folder that does not open adds nothing).
  int Execute(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_dir;
  CYMString m_list;
};

}  // namespace markvm
