#include "markvm/DataTypeBase.h"

namespace markvm {

void CDataTypeBase::Clear() {
  m_name.clear();
  m_keyType.clear();
  m_valueType.clear();
  m_value.clear();
  m_size.clear();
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
  m_name = name;
  if (!keyType.empty()) m_keyType = keyType;
  if (!valueType.empty()) m_valueType = valueType;
  if (!value.empty()) m_value = value;
  if (!size.empty()) m_size = size;
  if (!context) return CYM_OK;

  if (!m_value.empty()) {
    return context->Evaluate(m_value, this) == CYM_OK ? CYM_OK : EvaluateFailed(m_value);
  }
  if (!m_size.empty()) {
    // The size is evaluated into a temporary variable, whose text replaces it.
    CValueObject* result = GetEngine() ? GetEngine()->CreateDataType(OBJ_VARIABLE) : nullptr;
    if (!result) return EvaluateFailed(m_size);
    int rv = context->Evaluate(m_size, result);
    if (rv == CYM_OK) m_size = result->ToString();
    result->DestroyGC();
    return rv == CYM_OK ? CYM_OK : EvaluateFailed(m_size);
  }
  return CYM_OK;
}

void CDataTypeBase::Assign(CDataTypeBase* other) {
  if (!other || other == this) return;
  m_name = other->m_name;
  m_keyType = other->m_keyType;
  m_valueType = other->m_valueType;
  m_value = other->m_value;
  m_size = other->m_size;
}

char* CDataTypeBase::GetBytesWindow(CValueObject* bytes, uint64_t offset, uint64_t length) {
  if (!bytes || bytes->GetObjType() != OBJ_BYTES) return nullptr;
  IBytesBuffer* buffer = dynamic_cast<IBytesBuffer*>(bytes);
  if (!buffer) return nullptr;
  const uint64_t size = buffer->GetBytesSize();
  char* data = buffer->GetBytesBuffer();
  if (size == 0 || !data || offset >= size || length > size - offset) return nullptr;
  return data + offset;
}

}  // namespace markvm
