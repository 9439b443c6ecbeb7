/*
 * Runs two elements against the file system: one reads, writes, creates or deletes a single path,
 * the other gathers the names of a folder's subfolders in a list variable. Both first evaluate
 * their path expression through the context and look up list or data variables there by name. The
 * end step of each runs Execute and passes the resulting code to EndStep along with the error
 * text, so Execute itself never sets the next step.
 */
#include "markvm/XmlFileElements.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include "fsutil/fsutil.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/FileObject.h"
#include "markvm/XmlContext.h"
#include "element/XmlSteps.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// lstat does not follow a symbolic link, so a link whose target is gone still counts as present
// and deletefile goes on to the delete instead of succeeding early.
bool PathExists(const CYMString& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

// ------------------------------------------------------------ file

int CXmlFile::Execute(CXmlContext* context) {
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  if (!engine) return CYM_ERROR_FAILURE;
  if (m_name.empty()) {
    CYM_TRACE(0, "CXmlFile::Execute no name");
    return CYM_ERROR_FAILURE;
  }
  // The name is evaluated before the method is compared, so a bad expression fails whichever
  // method is set, and an unknown method fails only at the last return.
  CDataTypeString text(engine);
  if (context->Evaluate(m_name, &text) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString path = text.get_datastring();
  CFileObject files;

  if (m_method == "readfile") {
    if (m_data.empty()) return CYM_ERROR_FAILURE;
    CDataTypeBase* value = nullptr;
    // The file's bytes need a message-block variable to go into, so m_data is looked up as a
    // variable name here, while writefile evaluates it as an expression.
    if (context->GetDataType(m_data, &value) != CYM_OK || !value || value->GetObjType() != OBJ_MSGBLOCK) {
      return CYM_ERROR_FAILURE;
    }
    auto* block = dynamic_cast<CDataTypeMessageBlock*>(value);
    if (!block) return CYM_ERROR_FAILURE;
    // Emptied before the read, so a failed read does not leave the earlier content looking like
    // the file's.
    block->DestroyMessageBlock();
    return files.ReadFile(path, block) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }
  if (m_method == "writefile") {
    if (m_data.empty()) return CYM_ERROR_FAILURE;
    CValueObject* value = nullptr;
    int rv = context->EvaluateObject(m_data, &value);
    if (rv != CYM_OK) return rv;
    // A null value or another kind gives a null block. A message block that holds no chain is
    // refused as well, before the path is touched.
    auto* block = value && value->GetObjType() == OBJ_MSGBLOCK ? dynamic_cast<CDataTypeMessageBlock*>(value) : nullptr;
    if (!block || !block->getMessageBlock()) return CYM_ERROR_FAILURE;
    return files.WriteFile(path, *block->getMessageBlock()) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }
  // A folder that is there afterwards, or a path that is gone, is what was
  // asked for; anything else is reported.
  if (m_method == "mkdir") {
    if (files.Mkdir(path) == CYM_OK || files.IsDir(path)) return CYM_OK;
    CYM_TRACE(0, "CXmlFile::Execute can not make the folder " << path << ": " << strerror(errno));
    return CYM_ERROR_FAILURE;
  }
  if (m_method == "deletefile") {
    if (!PathExists(path)) return CYM_OK;
    // The code from DeleteFile is not enough for success: the path is looked up again and must be
    // gone.
    if (files.DeleteFile(path) == CYM_OK && !PathExists(path)) return CYM_OK;
    CYM_TRACE(0, "CXmlFile::Execute can not delete " << path);
    return CYM_ERROR_FAILURE;
  }
  return CYM_ERROR_FAILURE;
}

int CXmlFile::ExecEnd(CXmlContext* context) {
  return EndStep(this, context, Execute(context), "file xml element exec error");
}

void CXmlFile::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlFile:  " << "(method = " << m_method << "  name = " << m_name << "  data = " << m_data << ")"
     << std::endl;
}

// ------------------------------------------------------------ readdir

int CXmlReadDir::Execute(CXmlContext* context) {
  if (!context || m_dir.empty() || m_list.empty()) return CYM_ERROR_FAILURE;
  CMarkVm* engine = context->get_Engine();
  if (!engine) return CYM_ERROR_FAILURE;
  CDataTypeString text(engine);
  // A failed evaluation or list look-up returns the context's own code here, while CXmlFile turns
  // a failed name evaluation into CYM_ERROR_FAILURE.
  int rv = context->Evaluate(m_dir, &text);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* value = nullptr;
  rv = context->GetDataType(m_list, &value);
  if (rv != CYM_OK) return rv;
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() != OBJ_LIST) {
    CYM_TRACE(0, "CXmlReadDir::Execute not list");
    return CYM_ERROR_FAILURE;
  }
  auto* list = dynamic_cast<CDataTypeContainer*>(value);
  if (!list) return CYM_ERROR_FAILURE;

  rtc::Pathname folder;
  folder.SetFolder(text.get_datastring());
  rtc::FilesystemInterface* files = rtc::Filesystem::EnsureDefaultFilesystem();
  std::unique_ptr<rtc::DirectoryIterator> it(files ? files->IterateDirectory() : nullptr);
  if (!it) return CYM_ERROR_FAILURE;
  // If the iteration yields nothing to start with, the list stays as it was and the step still
  // succeeds.
  if (!it->Iterate(folder)) return CYM_OK;
  do {
    const std::string name = it->Name();
    // In a do-while loop, continue jumps to the condition, so Next() still runs. From ".", "a.txt"
    // and "logs" only "logs" is added.
    if (name == "." || name == ".." || !it->IsDirectory()) continue;
    // Each name needs a new value because the list takes ownership. The list is not cleared at the
    // start, and names added before a failure stay in it.
    auto* entry = CreateValueAs<CDataTypeString>(engine, OBJ_STRING);
    if (!entry) return CYM_ERROR_OUT_OF_MEMORY;
    entry->set_data(CYMString(name));
    // The list owns the value from here on, also when it refuses it.
    if (list->InsertContainer(entry) != CYM_OK) return CYM_ERROR_FAILURE;
  } while (it->Next());
  return CYM_OK;
}

int CXmlReadDir::ExecEnd(CXmlContext* context) {
  return EndStep(this, context, Execute(context), "readdir xml element exec error");
}

void CXmlReadDir::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlReadDir:  " << "(dir = " << m_dir << "  list = " << m_list << ")" << std::endl;
}

}  // namespace markvm
