#include "markvm/DataTypeObject.h"

#include "markvm/DataTypeVariable.h"

namespace markvm {

namespace {

template <typename T>
T* MakeSameKind(T* self) {
  IValueEngine* engine = self->GetEngine();
  CValueObject* made = engine ? engine->CreateDataType(self->GetObjType()) : nullptr;
  if (!made) return nullptr;
  T* clone = dynamic_cast<T*>(made);
  if (!clone) made->DestroyGC();
  return clone;
}

}  // namespace

CDataTypePointer* CValueObject::GetPointer() {
  CValueObject* made = m_engine ? m_engine->CreateDataType(OBJ_POINTER) : nullptr;
  if (!made) return nullptr;
  auto* pointer = dynamic_cast<CDataTypePointer*>(made);
  if (!pointer) {
    made->DestroyGC();
    return nullptr;
  }
  pointer->set_data(this);
  return pointer;
}

// ---- object holder

CDataTypeObject::~CDataTypeObject() { Release(); }

void CDataTypeObject::Release() {
  CDataTypeBase* old = m_object;
  m_object = nullptr;
  if (old) old->ReleaseReference();
}

void CDataTypeObject::set_data(CDataTypeBase* object) {
  if (!object) return;
  object->AddReference();
  CDataTypeBase* old = m_object;
  m_object = object;
  if (old) old->ReleaseReference();
}

void CDataTypeObject::Assign(CDataTypeObject* other) {
  if (!other) return;
  set_data(other->m_object);
  CDataTypeBase::Assign(other);
}

void CDataTypeObject::Clear() {
  Release();
  CDataTypeBase::Clear();
}

void CDataTypeObject::ClearData() { Release(); }

CValueObject* CDataTypeObject::CloneValueObject() {
  CDataTypeObject* clone = MakeSameKind(this);
  if (clone) clone->Assign(this);
  return clone;
}

bool CDataTypeObject::IsEqual(CValueObject* other) {
  auto* holder = dynamic_cast<CDataTypeObject*>(other);
  return holder && holder->GetObjType() == OBJ_OBJECT && m_object && holder->m_object == m_object;
}

int CDataTypeObject::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  switch (other->GetObjType()) {
    case OBJ_NULL:
      return CYM_OK;
    case OBJ_OBJECT: {
      auto* holder = dynamic_cast<CDataTypeObject*>(other);
      if (!holder) return CYM_ERROR_FAILURE;
      set_data(holder->m_object);
      return CYM_OK;
    }
    case OBJ_VARIABLE: {
      auto* variable = dynamic_cast<CDataTypeVariable*>(other);
      if (!variable) return CYM_ERROR_FAILURE;
      if (variable->getvtype() == CDataTypeVariable::VT_OBJECT) set_data(variable->toObject());
      return CYM_OK;
    }
    default:
      return CYM_ERROR_FAILURE;
  }
}

// ---- pointer

void CDataTypePointer::set_data(CValueObject* target) {
  m_target = target;
  m_targetId = target ? target->GetObjectId() : 0;
}

CValueObject* CDataTypePointer::GetLiveTarget() const {
  if (!m_target) return nullptr;
  if (m_targetId != 0) return IsLiveObject(GetEngine(), m_target, m_targetId) ? m_target : nullptr;
  return m_target->IsValidObject() ? m_target : nullptr;
}

void CDataTypePointer::Clear() {
  m_target = nullptr;
  m_targetId = 0;
  CDataTypeBase::Clear();
}

void CDataTypePointer::Assign(CDataTypePointer* other) {
  if (!other) return;
  m_target = other->m_target;
  m_targetId = other->m_targetId;
  CDataTypeBase::Assign(other);
}

CValueObject* CDataTypePointer::CloneValueObject() {
  CDataTypePointer* clone = MakeSameKind(this);
  if (clone) clone->Assign(this);
  return clone;
}

bool CDataTypePointer::IsEqual(CValueObject* other) {
  auto* pointer = dynamic_cast<CDataTypePointer*>(other);
  return pointer && pointer->GetObjType() == OBJ_POINTER && pointer->m_target == m_target;
}

int CDataTypePointer::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  if (other->GetObjType() == OBJ_NULL) return CYM_OK;
  auto* pointer = dynamic_cast<CDataTypePointer*>(other);
  if (!pointer || other->GetObjType() != OBJ_POINTER) return CYM_ERROR_FAILURE;
  m_target = pointer->m_target;
  m_targetId = pointer->m_targetId;
  return CYM_OK;
}

// ---- null

CValueObject* CDataTypeNull::CloneValueObject() {
  CDataTypeNull* clone = MakeSameKind(this);
  if (clone) clone->Assign(this);
  return clone;
}

}  // namespace markvm
