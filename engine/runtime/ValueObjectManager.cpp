#include "runtime/ValueObjectManager.h"

#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlTimer.h"
#include "runtime/XmlVM.h"

namespace markvm {

CValueObjectManager::CValueObjectManager(CMarkVm* engine) : m_engine(engine) {}

int CValueObjectManager::Init() {
  // The data kinds (variable, the integers, string, containers, params,
  // class, message block, bytes, pair, pointer, null, Python variable, timer
  // object) register their operations when their classes are built; until
  // then CreateDataType gives null for them.
  m_create[OBJ_EVENT] = &CValueObjectManager::CreateEventObject;
  m_create[OBJ_LONGMAP] = &CValueObjectManager::CreateLongMap;
  m_create[OBJ_STRINGMAP] = &CValueObjectManager::CreateStringMap;
  m_create[OBJ_SESSION] = &CValueObjectManager::CreateSessionObject;
  m_create[OBJ_VM] = [](CMarkVm* engine) -> CValueObject* { return new CXmlVM(engine); };
  m_create[OBJ_CONTEXT] = [](CMarkVm* engine) -> CValueObject* { return new CXmlContext(engine); };
  m_create[OBJ_WAITTIMER] = [](CMarkVm* engine) -> CValueObject* { return new CXmlWaitTimer(engine); };
  return CYM_OK;
}

void CValueObjectManager::SetCreateOperation(OBJType type, CreateOperation operation) {
  if (type >= 0 && type < OBJ_MAX) m_create[type] = operation;
}

CValueObject* CValueObjectManager::CreateDataType(OBJType type) {
  if (!m_engine || type < 0 || type >= OBJ_MAX || !m_create[type]) return nullptr;
  CValueObject* value = m_create[type](m_engine);
  if (!value) return nullptr;
  m_engine->AddClassObject(value);
  return value;
}

CValueObject* CValueObjectManager::CreateDataTypeByName(const CYMString& name) {
  if (name.empty() || name == "errortype" || name == "max") return nullptr;
  CValueObject* value = CreateDataType(CValueObject::GetTypeByName(name));
  if (!value) CYM_TRACE(0, "no type " << name);
  return value;
}

void CValueObjectManager::DestroyDataType(CValueObject* value) {
  if (!value || !m_engine) return;
  if (!m_engine->RemoveClassObject(value)) return;
  value->Clear();
  delete value;
}

CYMString CValueObjectManager::PrintInfo() const {
  CYMString text;
  for (int type = 0; type < OBJ_MAX; ++type) {
    const Statistics& s = m_statistics[type];
    text.AppendFormat("%-25s   freecount:%-10lld   alloccount:%-10lld  objsize=%d, all:%d\n",
                      CValueObject::GetTypeName(static_cast<OBJType>(type)).c_str(),
                      static_cast<long long>(s.freeCount), static_cast<long long>(s.allocCount),
                      static_cast<int>(s.objectSize), static_cast<int>(s.total));
  }
  return text;
}

CValueObject* CValueObjectManager::CreateEventObject(CMarkVm* engine) { return new CXmlEvent(engine); }

CValueObject* CValueObjectManager::CreateSessionObject(CMarkVm* engine) { return new CXmlSession(engine); }

CValueObject* CValueObjectManager::CreateLongMap(CMarkVm*) { return nullptr; }

CValueObject* CValueObjectManager::CreateStringMap(CMarkVm*) { return nullptr; }

}  // namespace markvm
