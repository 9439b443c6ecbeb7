// The native-call objects: a dynamic library opened by path, and the
// foreign-function caller that calls one of its symbols with script values.
#pragma once

#include "markvm/DataTypeBase.h"
#include "markvm/Parameter.h"

namespace markvm {

class CXmlContext;

// Kind 82 ("dll"): one opened dynamic library.
class CDyLibraryObject : public CDataTypeBase {
 public:
  explicit CDyLibraryObject(IValueEngine* engine) : CDataTypeBase(engine, OBJ_DLL, "dll") {}
  ~CDyLibraryObject() override;
  CDyLibraryObject(const CDyLibraryObject&) = delete;
  CDyLibraryObject& operator=(const CDyLibraryObject&) = delete;

  // Opens the library (closing one opened before): CYM_OK, else CYM_ERROR_FAILURE with a
  // trace line.
  int Open(const CYMString& path);
  void Close();
  bool IsOpen() const { return m_handle != nullptr; }
  // The exported symbol `name`; null when the library is not open or lacks
  // it.
  void* Symbol(const CYMString& name) const;
  void Clear() override;

 private:
  void* m_handle = nullptr;
};

// Calls a native function with the default calling convention.
class CFFIObject {
 public:
  // The in-values of the list's parameters in order are the arguments
  // (integer kinds, long, double and pointer only); each goes back to the
  // engine as it is taken. The result is stored into `result` when that is
  // of one of these kinds. CYM_OK; CYM_ERROR_FAILURE when an argument cannot be passed or
  // the call cannot be prepared (nothing is called then).
  int Exec(CXmlContext* context, void* function, CParameterList& parameters, CDataTypeBase* result);
};

}  // namespace markvm
