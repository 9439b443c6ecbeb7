/*
 * Loads a shared library for a script and calls native functions through libffi with script values
 * as arguments. The library must be open before Symbol gives an address, and such an address holds
 * only until Close. Exec copies the arguments into native slots, releases the script values made
 * for the call, makes the call, and converts the result back into the return variable. One type
 * table decides for arguments and results alike what can cross over.
 */
#include "markvm/DyLibraryObject.h"

#include <dlfcn.h>
#include <ffi.h>

#include <cstdint>
#include <vector>

#include "extension/Dynamic.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/ValueEngine.h"

namespace markvm {

CDyLibraryObject::~CDyLibraryObject() { Close(); }

int CDyLibraryObject::Open() {
  if (m_open) return CYM_OK;
  // The path is resolved first, so one that leads to no file is reported here and never reaches
  // dlopen.
  const CYMString real = OSAL_GetRealPath(m_path.c_str());
  if (real.empty()) {
    CYM_TRACE(0, "CDyLibraryObject::Open " << m_path << ": no such file");
    return CYM_ERROR_FAILURE;
  }
  {
    CForeignCallGuard guard;  // the library's constructors run here
    // With RTLD_LAZY a missing function shows only when it is first called, not here. RTLD_GLOBAL
    // offers the library's symbols to libraries loaded later.
    m_handle = dlopen(real.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  }
  if (!m_handle) {
    // dlerror clears its message when read and may give null, so it is called once and checked.
    const char* error = dlerror();
    CYM_TRACE(0, "CDyLibraryObject::Open " << m_path << " failed: " << (error ? error : ""));
    return CYM_ERROR_FAILURE;
  }
  m_open = true;
  return CYM_OK;
}

// May be called repeatedly: ClearData closes, and the destructor closes again with nothing left to
// do.
void CDyLibraryObject::Close() {
  m_open = false;
  if (m_handle) dlclose(m_handle);
  m_handle = nullptr;
}

// Null stands for a closed library, an empty name and an unknown symbol alike.
void* CDyLibraryObject::Symbol(const CYMString& name) const {
  if (!m_open || !m_handle || name.empty()) return nullptr;
  return dlsym(m_handle, name.c_str());
}

void CDyLibraryObject::ClearData() {
  Close();
  CDataTypeBase::ClearData();
}

void CDyLibraryObject::Clear() {
  ClearData();
  CDataTypeBase::Clear();
}

namespace {

// One argument or result slot, big enough for every passable kind.
union UNativeValue {
  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  double d;
  void* p;
  ffi_arg widened;  // libffi widens small integer results to this
};

// Null marks a kind that cannot be passed. A kind added here also needs its case in ReadValue and
// StoreResult, or its slot stays zero and its result is lost.
ffi_type* NativeType(OBJType type) {
  switch (type) {
    case OBJ_INT8: return &ffi_type_sint8;
    case OBJ_INT16: return &ffi_type_sint16;
    case OBJ_INT32: return &ffi_type_sint32;
    case OBJ_INT64: return &ffi_type_sint64;
    case OBJ_UINT8: return &ffi_type_uint8;
    case OBJ_UINT16: return &ffi_type_uint16;
    case OBJ_UINT32: return &ffi_type_uint32;
    case OBJ_UINT64: return &ffi_type_uint64;
    case OBJ_LONG: return &ffi_type_uint64;
    case OBJ_DOUBLE: return &ffi_type_double;
    case OBJ_POINTER: return &ffi_type_pointer;
    default: return nullptr;
  }
}

void ReadValue(CDataTypeBase* value, UNativeValue& out) {
  // Clears the whole slot, since a narrow member such as i8 sets only one of its bytes.
  out.u64 = 0;
  // Null for doubles and pointers; only the integer cases below use it.
  auto* integer = dynamic_cast<CDataTypeInteger*>(value);
  switch (value->GetObjType()) {
    case OBJ_INT8: out.i8 = integer->get_dataint8(); break;
    case OBJ_INT16: out.i16 = integer->get_dataint16(); break;
    case OBJ_INT32: out.i32 = integer->get_dataint32(); break;
    case OBJ_INT64: out.i64 = integer->get_dataint64(); break;
    case OBJ_UINT8: out.u8 = integer->get_datauint8(); break;
    case OBJ_UINT16: out.u16 = integer->get_datauint16(); break;
    case OBJ_UINT32: out.u32 = integer->get_datauint32(); break;
    case OBJ_UINT64: out.u64 = integer->get_datauint64(); break;
    case OBJ_LONG: out.u64 = static_cast<uint64_t>(integer->get_datalong()); break;
    case OBJ_DOUBLE: out.d = static_cast<CDataTypeDouble*>(value)->get_datadouble(); break;
    case OBJ_POINTER: out.p = static_cast<CDataTypePointer*>(value)->GetLiveTarget(); break;
    default: break;
  }
}

// Integers at the variable's own width, the long through its 64-bit
// setter, the double as its 64-bit value. A pointer variable refers to a
// live script value; a native address is no such value, so it is left as it
// is.
void StoreResult(CDataTypeBase* result, const UNativeValue& in) {
  auto* integer = dynamic_cast<CDataTypeInteger*>(result);
  // An int8 result of -1 arrives widened to a full register, and the cast to signed char gives -1
  // again.
  const ffi_arg w = in.widened;
  const OBJType type = result->GetObjType();
  if (!integer && type != OBJ_DOUBLE) return;
  switch (type) {
    case OBJ_INT8: integer->set_data(static_cast<signed char>(w)); break;
    case OBJ_INT16: integer->set_data(static_cast<short>(w)); break;
    case OBJ_INT32: integer->set_data(static_cast<int>(w)); break;
    // Read at full 64 bits, because ffi_arg may be narrower than that on a 32-bit platform.
    case OBJ_INT64: integer->set_data(static_cast<long long>(in.i64)); break;
    case OBJ_UINT8: integer->set_data(static_cast<unsigned char>(w)); break;
    case OBJ_UINT16: integer->set_data(static_cast<unsigned short>(w)); break;
    case OBJ_UINT32: integer->set_data(static_cast<unsigned int>(w)); break;
    case OBJ_UINT64: integer->set_data(static_cast<unsigned long long>(in.u64)); break;
    case OBJ_LONG: integer->set_datalong(static_cast<long>(in.u64)); break;
    case OBJ_DOUBLE: static_cast<CDataTypeDouble*>(result)->set_data(in.d); break;
    default: break;
  }
}

}  // namespace

void CFFIObject::ReleaseArguments(CParameterList& parameters) {
  CParameterList::List list;
  parameters.GetList(list);
  for (CParameter* parameter : list) {
    CDataTypeBase* value = parameter ? parameter->GetInValue() : nullptr;
    // A value passed by reference is the script's own variable.
    if (!value || parameter->GetReference()) continue;
    // The parameter lets go before the value is destroyed, so it never points to a dead value.
    parameter->SetInValue(nullptr);
    // A value that belongs to an engine is destroyed through that engine; one without an engine
    // destroys itself.
    if (value->GetEngine()) {
      value->GetEngine()->DestroyDataType(value);
    } else {
      value->DestroyGC();
    }
  }
}

// Fails on a null function, on an argument without a native type, or when libffi refuses the call.
// The arguments are released in all these cases, so the caller must not use the by-value ones
// afterwards.
int CFFIObject::Exec(CXmlContext*, void* function, CParameterList& parameters, CDataTypeBase* result) {
  CParameterList::List list;
  parameters.GetList(list);
  std::vector<ffi_type*> types(list.size());
  // Sized in advance because `arguments` keeps addresses into this vector; growing it would move
  // the slots.
  std::vector<UNativeValue> values(list.size());
  std::vector<void*> arguments(list.size());
  size_t index = 0;
  // A null function does not return at once, since the arguments still have to be released below.
  int rv = function ? CYM_OK : CYM_ERROR_FAILURE;
  for (CParameter* parameter : list) {
    CDataTypeBase* value = parameter ? parameter->GetInValue() : nullptr;
    ffi_type* type = value ? NativeType(value->GetObjType()) : nullptr;
    if (!type) {
      CYM_TRACE(0, "CFFIObject::Exec: argument " << index << " cannot be passed to a native function");
      rv = CYM_ERROR_FAILURE;
      break;
    }
    ReadValue(value, values[index]);
    types[index] = type;
    arguments[index] = &values[index];
    ++index;
  }
  // The argument values are read: the copies made for the call are done.
  ReleaseArguments(parameters);
  if (rv != CYM_OK) return rv;

  // Called as returning the return variable's native type, or nothing.
  ffi_type* resultType = result ? NativeType(result->GetObjType()) : nullptr;
  // Without a return variable, or with one of a kind that has no native type, the call is made as
  // void and the variable keeps its value.
  if (!resultType) resultType = &ffi_type_void;
  ffi_cif cif;
  // The cif keeps the pointer to `types`, so that vector must live until ffi_call has returned.
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), resultType, types.data()) != FFI_OK) {
    CYM_TRACE(0, "CFFIObject::Exec: the call cannot be prepared");
    return CYM_ERROR_FAILURE;
  }
  // libffi widens small integral results to a full register.
  UNativeValue out;
  out.u64 = 0;
  {
    CForeignCallGuard guard;
    ffi_call(&cif, FFI_FN(function), &out, arguments.data());
  }
  if (result && resultType != &ffi_type_void) StoreResult(result, out);
  return CYM_OK;
}

}  // namespace markvm
