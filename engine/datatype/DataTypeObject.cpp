/*
 * Implements values that refer to other values, and a null value. The object holder counts a
 * reference on its target and gives it back when it is replaced, cleared or destroyed. The pointer
 * owns nothing: it stores an address with an id, and GetLiveTarget checks them before handing the
 * target out. Assigning a null value to the holder or the pointer succeeds and changes nothing.
 */
#include "markvm/DataTypeObject.h"

#include "markvm/DataTypeVariable.h"

namespace markvm {

CDataTypePointer* CValueObject::GetPointer() {
  CValueObject* made = m_engine ? m_engine->CreateDataType(OBJ_POINTER) : nullptr;
  if (!made) return nullptr;
  auto* pointer = dynamic_cast<CDataTypePointer*>(made);
  if (!pointer) {
    // An object of another kind has no other owner here, so it is destroyed before null is
    // answered.
    made->DestroyGC();
    return nullptr;
  }
  pointer->set_data(this);
  return pointer;
}

// ---- object holder

CDataTypeObject::~CDataTypeObject() { Release(); }

void CDataTypeObject::Release() {
  CValueObject* old = m_object;
  // The member is emptied before the release, so if that destroys the object and leads back here,
  // the holder is already empty.
  m_object = nullptr;
  if (old) old->ReleaseReference();
}

void CDataTypeObject::set_data(CValueObject* object) {
  if (!object) return;
  // The new reference comes before the old one is released. Setting the same object again then
  // takes its count from 1 to 2 and back, where the reverse order would reach 0 and could destroy
  // it. Null is ignored; ClearData empties the holder.
  object->AddReference();
  CValueObject* old = m_object;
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

CValueObject* CDataTypeObject::CloneValueObject() { return CloneSameKind(this); }

bool CDataTypeObject::IsEqual(CValueObject* other) {
  auto* holder = AsKind<CDataTypeObject>(other, OBJ_OBJECT);
  // An empty holder equals nothing, not even another empty one.
  return holder && m_object && holder->m_object == m_object;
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
      // A variable of another type is accepted, but the held object stays.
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
  // With an id, the engine judges address and id together, so a new object at the old address is
  // not mistaken for the target. Without one, only the target itself can be asked.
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

CValueObject* CDataTypePointer::CloneValueObject() { return CloneSameKind(this); }

bool CDataTypePointer::IsEqual(CValueObject* other) {
  auto* pointer = AsKind<CDataTypePointer>(other, OBJ_POINTER);
  // Only addresses are compared; the ids play no part.
  return pointer && pointer->m_target == m_target;
}

int CDataTypePointer::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  if (other->GetObjType() == OBJ_NULL) return CYM_OK;
  auto* pointer = AsKind<CDataTypePointer>(other, OBJ_POINTER);
  if (!pointer) return CYM_ERROR_FAILURE;
  m_target = pointer->m_target;
  m_targetId = pointer->m_targetId;
  return CYM_OK;
}

// ---- null

CValueObject* CDataTypeNull::CloneValueObject() { return CloneSameKind(this); }

}  // namespace markvm
