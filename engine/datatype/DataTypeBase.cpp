/*
 * Keeps a value's declared attributes (name, key and value types, value text and size) in one
 * reference-counted declaration that values can share until one of them writes. Init fills the
 * declaration and then evaluates the value text into the value itself or, when there is none, the
 * size text into a temporary. Assign shares the declaration and copies no data.
 */
#include "markvm/DataTypeBase.h"

#include <atomic>

namespace markvm {

const CYMString& CDataTypeBase::NoText() {
  static const CYMString empty;
  return empty;
}

// Gives write access by copy on write: a missing declaration is created, a shared one is copied
// first so that the other owners keep their attributes, and a sole owner writes in place.
CDataTypeBase::CDeclaration& CDataTypeBase::OwnDeclaration() {
  if (!m_declaration) {
    m_declaration = std::make_shared<CDeclaration>();
  } else if (m_declaration.use_count() != 1) {
    m_declaration = std::make_shared<CDeclaration>(*m_declaration);
  } else {
    // The last other owner, perhaps on another thread, is done with it.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *m_declaration;
}

void CDataTypeBase::Clear() {
  m_declaration.reset();
  CValueObject::Clear();
}

int CDataTypeBase::EvaluateFailed(const CYMString& expression) {
  CYM_TRACE(0, "DataTypeBase Evaluate error, value=" << expression);
  return CYM_ERROR_FAILURE;
}

int CDataTypeBase::Init(IXmlContext* context, const CYMString& name, const CYMString& value,
                        const CYMString& keyType, const CYMString& valueType, const CYMString& size) {
  if (name.empty()) return CYM_ERROR_FAILURE;
  const OBJType type = GetObjType();
  if ((type == OBJ_HASHMAP || type == OBJ_HASHMAP_ITERATOR) && (keyType.empty() || valueType.empty())) {
    return CYM_ERROR_FAILURE;
  }
  CDeclaration& own = OwnDeclaration();
  own.name = name;
  if (!keyType.empty()) own.keyType = keyType;
  if (!valueType.empty()) own.valueType = valueType;
  if (!value.empty()) own.value = value;
  if (!size.empty()) own.size = size;
  if (!context) return CYM_OK;

  if (!own.value.empty()) {
    // The text is copied: evaluating into this value may change its attributes.
    const CYMString expression = own.value;
    return context->Evaluate(expression, this) == CYM_OK ? CYM_OK : EvaluateFailed(expression);
  }
  if (!own.size.empty()) {
    const CYMString expression = own.size;
    // The size is evaluated into a temporary variable, whose text replaces it.
    CValueObject* result = GetEngine() ? GetEngine()->CreateDataType(OBJ_VARIABLE) : nullptr;
    if (!result) return EvaluateFailed(expression);
    int rv = context->Evaluate(expression, result);
    if (rv == CYM_OK) set_size(result->ToString());
    result->DestroyGC();
    return rv == CYM_OK ? CYM_OK : EvaluateFailed(get_size());
  }
  return CYM_OK;
}

void CDataTypeBase::Assign(CDataTypeBase* other) {
  if (!other || other == this) return;
  m_declaration = other->m_declaration;
}

char* CDataTypeBase::GetBytesWindow(CValueObject* bytes, uint64_t offset, uint64_t length) {
  if (!bytes || bytes->GetObjType() != OBJ_BYTES) return nullptr;
  IBytesBuffer* buffer = dynamic_cast<IBytesBuffer*>(bytes);
  if (!buffer) return nullptr;
  const uint64_t size = buffer->GetBytesSize();
  char* data = buffer->GetBytesBuffer();
  // Checking the offset first keeps size - offset from wrapping, and comparing with the remainder
  // avoids an overflow in offset + length. With a size of 8 and an offset of 6, a length of 2 fits
  // and 3 does not. A zero length still needs an offset below the size.
  if (size == 0 || !data || offset >= size || length > size - offset) return nullptr;
  return data + offset;
}

}  // namespace markvm
