// The native-call objects: a dynamic library opened by path, and the
// foreign-function caller that calls one of its symbols with script values.
#pragma once

#include "markvm/DataTypeBase.h"
#include "markvm/Parameter.h"

namespace markvm {

class CXmlContext;

// Kind 82 ("dll"): one dynamic library, named by the path it was made for.
// It cannot be copied, compared, streamed or shown; its last release closes
// the library.
class CDyLibraryObject : public CDataTypeBase {
 public:
  explicit CDyLibraryObject(IValueEngine* engine, const CYMString& path = CYMString())
      : CDataTypeBase(engine, OBJ_DLL, "dll"), m_path(path) {}
  ~CDyLibraryObject() override;
  CDyLibraryObject(const CDyLibraryObject&) = delete;
  CDyLibraryObject& operator=(const CDyLibraryObject&) = delete;

  // Opens the library at the real path of the stored path (lazy binding,
  // global symbols); the stored path stays as given. Already open: CYM_OK
  // at once. CYM_ERROR_FAILURE when it does not open.
  int Open();
  bool IsOpen() const { return m_open; }
  const CYMString& GetPath() const { return m_path; }
  // The exported symbol `name`; null when the library is not open or lacks
  // it.
  void* Symbol(const CYMString& name) const;
  // Closes the library (Open opens it again), then clears the value.
  void ClearData() override;
  void Clear() override;

 private:
  void Close();

  CYMString m_path;
  void* m_handle = nullptr;
  bool m_open = false;
};

// Calls a native function with the platform's default calling convention.
class CFFIObject {
 public:
  // The in-values of the list's parameters in order are the arguments
  // (integer kinds, long, double and pointer); the result is stored into
  // `result` when that is of one of these kinds (a pointer variable is left
  // as it is). The argument copies made for the call (parameters not passed
  // by reference) go back to the engine, whatever the outcome; a variable
  // passed by reference stays the script's. CYM_OK once called;
  // CYM_ERROR_FAILURE, with nothing called and `result` unchanged, when an
  // argument carries no value or one of a kind without a native type, or
  // the call cannot be prepared.
  int Exec(CXmlContext* context, void* function, CParameterList& parameters, CDataTypeBase* result);
  // Hands the argument copies of the list back to the engine (see Exec).
  static void ReleaseArguments(CParameterList& parameters);
};

}  // namespace markvm
