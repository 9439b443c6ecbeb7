#include "markvm/DyLibraryObject.h"

#include <dlfcn.h>
#include <ffi.h>

#include <cstdint>
#include <vector>

#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/ValueEngine.h"
#include "moxbase/YMStdout.h"

namespace markvm {

CDyLibraryObject::~CDyLibraryObject() { Close(); }

int CDyLibraryObject::Open(const CYMString& path) {
  Close();
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    const char* error = dlerror();
    CYM_TRACE(0, "CDyLibraryObject::Open " << path << " failed: " << (error ? error : ""));
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

void CDyLibraryObject::Close() {
  if (m_handle) dlclose(m_handle);
  m_handle = nullptr;
}

void* CDyLibraryObject::Symbol(const CYMString& name) const {
  if (!m_handle || name.empty()) return nullptr;
  return dlsym(m_handle, name.c_str());
}

void CDyLibraryObject::Clear() {
  Close();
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
  out.u64 = 0;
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

void StoreResult(CDataTypeBase* result, const UNativeValue& in) {
  auto* integer = dynamic_cast<CDataTypeInteger*>(result);
  const ffi_arg w = in.widened;
  switch (result->GetObjType()) {
    case OBJ_INT8: integer->set_data(static_cast<signed char>(w)); break;
    case OBJ_INT16: integer->set_data(static_cast<short>(w)); break;
    case OBJ_INT32: integer->set_data(static_cast<int>(w)); break;
    case OBJ_INT64: integer->set_data(static_cast<long long>(in.i64)); break;
    case OBJ_UINT8: integer->set_data(static_cast<unsigned char>(w)); break;
    case OBJ_UINT16: integer->set_data(static_cast<unsigned short>(w)); break;
    case OBJ_UINT32: integer->set_data(static_cast<unsigned int>(w)); break;
    case OBJ_UINT64: integer->set_data(static_cast<unsigned long long>(in.u64)); break;
    case OBJ_LONG: integer->set_datalong(static_cast<long>(in.u64)); break;
    case OBJ_DOUBLE: static_cast<CDataTypeDouble*>(result)->set_data(in.d); break;
    default: break;  // a pointer result has no value to point at
  }
}

}  // namespace

int CFFIObject::Exec(CXmlContext*, void* function, CParameterList& parameters, CDataTypeBase* result) {
  if (!function) return CYM_ERROR_FAILURE;
  CParameterList::List list;
  parameters.GetList(list);
  std::vector<ffi_type*> types;
  std::vector<UNativeValue> values(list.size());
  size_t index = 0;
  int rv = CYM_OK;
  for (CParameter* parameter : list) {
    CDataTypeBase* value = parameter ? parameter->GetInValue() : nullptr;
    ffi_type* type = value ? NativeType(value->GetObjType()) : nullptr;
    if (!type) {
      CYM_TRACE(0, "CFFIObject::Exec: argument " << index << " cannot be passed to a native function");
      rv = CYM_ERROR_FAILURE;
    } else {
      ReadValue(value, values[index]);
      types.push_back(type);
    }
    // The in-value is taken: it goes back to the engine.
    if (value) {
      parameter->SetInValue(nullptr);
      if (value->GetEngine()) value->GetEngine()->DestroyDataType(value);
    }
    ++index;
  }
  if (rv != CYM_OK) return rv;

  // The native result is read as the kind of the result value; any other
  // result is called as returning a 64-bit number and dropped.
  ffi_type* resultType = result ? NativeType(result->GetObjType()) : nullptr;
  if (!resultType || result->GetObjType() == OBJ_POINTER) resultType = &ffi_type_uint64;
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), resultType, types.data()) != FFI_OK) {
    CYM_TRACE(0, "CFFIObject::Exec: the call cannot be prepared");
    return CYM_ERROR_FAILURE;
  }
  std::vector<void*> arguments;
  for (UNativeValue& value : values) arguments.push_back(&value);
  UNativeValue out;
  out.u64 = 0;
  // What the library prints comes after the engine's lines before the call.
  moxbase::CYMStdoutFlush();
  ffi_call(&cif, FFI_FN(function), &out, arguments.data());
  if (result) StoreResult(result, out);
  return CYM_OK;
}

}  // namespace markvm
