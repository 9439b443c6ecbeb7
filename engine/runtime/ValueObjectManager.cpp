/*
 * Turns a kind, or the name of a kind, into a new value object through a table of creation
 * functions with one slot per kind. Init fills the table and SetCreateOperation can replace a
 * slot, so both have to run before the kinds they provide can be made. CreateDataTypeByName
 * resolves the name and hands over to CreateDataType, which calls the slot's function and
 * registers the result with the engine. DestroyDataType goes the other way: it takes the object
 * off the engine's register, then clears and deletes it. The static creation functions only
 * construct, so an object obtained from one directly is not registered.
 */
#include "runtime/ValueObjectManager.h"

#include "markvm/ClassObject.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/DyLibraryObject.h"
#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypePyVariable.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/TimerObject.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlTimer.h"
#include "runtime/XmlVM.h"

namespace markvm {

// The engine pointer is kept but not owned. With a null engine, CreateDataType returns null and
// DestroyDataType does nothing.
CValueObjectManager::CValueObjectManager(CMarkVm* engine) : m_engine(engine) {}

// The table starts out all null, so nothing can be created before this runs. A kind not assigned
// here stays without an operation until SetCreateOperation supplies one. Running Init again puts
// the functions below back over any replacements made for the same kinds.
int CValueObjectManager::Init() {
  m_create[OBJ_VARIABLE] = &CValueObjectManager::CreateVariable;
  m_create[OBJ_EVENT] = &CValueObjectManager::CreateEventObject;
  m_create[OBJ_INT8] = &CValueObjectManager::CreateInt8Object;
  m_create[OBJ_INT16] = &CValueObjectManager::CreateInt16Object;
  m_create[OBJ_INT32] = &CValueObjectManager::CreateInt32Object;
  m_create[OBJ_INT64] = &CValueObjectManager::CreateInt64Object;
  m_create[OBJ_UINT8] = &CValueObjectManager::CreateUInt8Object;
  m_create[OBJ_UINT16] = &CValueObjectManager::CreateUInt16Object;
  m_create[OBJ_UINT32] = &CValueObjectManager::CreateUInt32Object;
  m_create[OBJ_UINT64] = &CValueObjectManager::CreateUInt64Object;
  m_create[OBJ_LONG] = &CValueObjectManager::CreateLongObject;
  m_create[OBJ_STRING] = &CValueObjectManager::CreateStringObject;
  m_create[OBJ_OBJECT] = &CValueObjectManager::CreateObjectObject;
  m_create[OBJ_DOUBLE] = &CValueObjectManager::CreateDoubleObject;
  m_create[OBJ_BOOLEAN] = &CValueObjectManager::CreateBooleanObject;
  m_create[OBJ_PARAMS] = &CValueObjectManager::CreateParamsObject;
  m_create[OBJ_POINTER] = &CValueObjectManager::CreatePointerObject;
  m_create[OBJ_TIMEROBJ] = &CValueObjectManager::CreateTimerObject;
  m_create[OBJ_NULL] = &CValueObjectManager::CreateNullObject;
  m_create[OBJ_LONGMAP] = &CValueObjectManager::CreateLongMap;
  m_create[OBJ_STRINGMAP] = &CValueObjectManager::CreateStringMap;
  m_create[OBJ_SESSION] = &CValueObjectManager::CreateSessionObject;
  // A lambda without captures converts to the plain function pointer the table holds; one with a
  // capture would not compile here. The explicit return type is needed too, since the deduced type
  // would be a pointer to the derived class and would not match CreateOperation.
  m_create[OBJ_VM] = [](CMarkVm* engine) -> CValueObject* { return new CXmlVM(engine); };
  m_create[OBJ_CLASS] = [](CMarkVm* engine) -> CValueObject* { return new CClassObject(engine); };
  m_create[OBJ_DLL] = [](CMarkVm* engine) -> CValueObject* { return new CDyLibraryObject(engine); };
  m_create[OBJ_CONTEXT] = [](CMarkVm* engine) -> CValueObject* { return new CXmlContext(engine); };
  m_create[OBJ_WAITTIMER] = [](CMarkVm* engine) -> CValueObject* { return new CXmlWaitTimer(engine); };
  m_create[OBJ_HASHMAP] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeHashMap(engine); };
  m_create[OBJ_HASHMAP_ITERATOR] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeHashMapIterator(engine); };
  m_create[OBJ_LIST] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeList(engine); };
  m_create[OBJ_LIST_ITERATOR] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeListIterator(engine); };
  m_create[OBJ_VECTOR] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeVector(engine); };
  m_create[OBJ_VECTOR_ITERATOR] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeVectorIterator(engine); };
  m_create[OBJ_ARRAY] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeArray(engine); };
  m_create[OBJ_ARRAY_ITERATOR] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeArrayIterator(engine); };
  m_create[OBJ_STACK] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeStack(engine); };
  m_create[OBJ_QUEUE] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeQueue(engine); };
  m_create[OBJ_PAIR] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypePair(engine); };
  m_create[OBJ_BYTES] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeBytes(engine); };
  m_create[OBJ_MSGBLOCK] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypeMessageBlock(engine); };
  m_create[OBJ_PYVARIABLE] = [](CMarkVm* engine) -> CValueObject* { return new CDataTypePyVariable(engine); };
  return CYM_OK;
}

// A kind outside the table is dropped without any report: with kinds 0 to 82, 82 is stored and 83
// is ignored. Passing a null operation switches the kind off, because CreateDataType then returns
// null for it.
void CValueObjectManager::SetCreateOperation(OBJType type, CreateOperation operation) {
  if (type >= 0 && type < OBJ_MAX) m_create[type] = operation;
}

CValueObject* CValueObjectManager::CreateDataType(OBJType type) {
  // The range tests must come before the table lookup, as the kind is used directly as an index.
  if (!m_engine || type < 0 || type >= OBJ_MAX || !m_create[type]) return nullptr;
  CValueObject* value = m_create[type](m_engine);
  // A slot can be filled and still produce nothing, as for OBJ_LONGMAP and OBJ_STRINGMAP, so null
  // must not reach the engine's register.
  if (!value) return nullptr;
  // DestroyDataType deletes only what the engine can unregister, so this step is what makes the
  // object destroyable later.
  m_engine->AddClassObject(value);
  return value;
}

CValueObject* CValueObjectManager::CreateDataTypeByName(const CYMString& name) {
  // These names are turned away before the lookup and without a trace.
  if (name.empty() || name == "errortype" || name == "max") return nullptr;
  CValueObject* value = CreateDataType(CValueObject::GetTypeByName(name));
  // Reached for a kind out of range as well as for a known kind whose operation makes no object.
  if (!value) CYM_TRACE(0, "no type " << name);
  return value;
}

void CValueObjectManager::DestroyDataType(CValueObject* value) {
  if (!value || !m_engine) return;
  // A true result ends the call with the object neither unregistered nor deleted here.
  if (value->ReleaseSharedOwner()) return;
  // Unregistering comes first and decides ownership: if the engine did not hold the object, it is
  // left undeleted.
  if (!m_engine->RemoveClassObject(value)) return;
  // Clearing happens after the object has left the register and while it is still whole.
  value->Clear();
  delete value;
}

// Builds the text from the table of counters, one line per kind in index order, including kinds
// that have no creation operation.
CYMString CValueObjectManager::PrintInfo() const {
  CYMString text;
  for (int type = 0; type < OBJ_MAX; ++type) {
    const Statistics& s = m_statistics[type];
    // The casts make each argument match its format: long long for %lld, int for %d. Names shorter
    // than 25 characters are padded on the right to keep the columns aligned.
    text.AppendFormat("%-25s   freecount:%-10lld   alloccount:%-10lld  objsize=%d, all:%d\n",
                      CValueObject::GetTypeName(static_cast<OBJType>(type)).c_str(),
                      static_cast<long long>(s.freeCount), static_cast<long long>(s.allocCount),
                      static_cast<int>(s.objectSize), static_cast<int>(s.total));
  }
  return text;
}

CValueObject* CValueObjectManager::CreateEventObject(CMarkVm* engine) { return new CXmlEvent(engine); }

CValueObject* CValueObjectManager::CreateSessionObject(CMarkVm* engine) { return new CXmlSession(engine); }

// Keeps the slot non-null while CreateDataType still returns null for this kind.
CValueObject* CValueObjectManager::CreateLongMap(CMarkVm*) { return nullptr; }

CValueObject* CValueObjectManager::CreateVariable(CMarkVm* engine) { return new CDataTypeVariable(engine); }
CValueObject* CValueObjectManager::CreateInt8Object(CMarkVm* engine) { return new CDataTypeInt8(engine); }
CValueObject* CValueObjectManager::CreateInt16Object(CMarkVm* engine) { return new CDataTypeInt16(engine); }
CValueObject* CValueObjectManager::CreateInt32Object(CMarkVm* engine) { return new CDataTypeInt32(engine); }
CValueObject* CValueObjectManager::CreateInt64Object(CMarkVm* engine) { return new CDataTypeInt64(engine); }
CValueObject* CValueObjectManager::CreateUInt8Object(CMarkVm* engine) { return new CDataTypeUInt8(engine); }
CValueObject* CValueObjectManager::CreateUInt16Object(CMarkVm* engine) { return new CDataTypeUInt16(engine); }
CValueObject* CValueObjectManager::CreateUInt32Object(CMarkVm* engine) { return new CDataTypeUInt32(engine); }
CValueObject* CValueObjectManager::CreateUInt64Object(CMarkVm* engine) { return new CDataTypeUInt64(engine); }
CValueObject* CValueObjectManager::CreateLongObject(CMarkVm* engine) { return new CDataTypeLong(engine); }
CValueObject* CValueObjectManager::CreateStringObject(CMarkVm* engine) { return new CDataTypeString(engine); }
CValueObject* CValueObjectManager::CreateObjectObject(CMarkVm* engine) { return new CDataTypeObject(engine); }
CValueObject* CValueObjectManager::CreateDoubleObject(CMarkVm* engine) { return new CDataTypeDouble(engine); }
CValueObject* CValueObjectManager::CreateBooleanObject(CMarkVm* engine) { return new CDataTypeBoolean(engine); }
CValueObject* CValueObjectManager::CreateParamsObject(CMarkVm* engine) { return new CDataTypeParams(engine); }
CValueObject* CValueObjectManager::CreatePointerObject(CMarkVm* engine) { return new CDataTypePointer(engine); }
CValueObject* CValueObjectManager::CreateTimerObject(CMarkVm* engine) { return new CTimerObject(engine); }
CValueObject* CValueObjectManager::CreateNullObject(CMarkVm* engine) { return new CDataTypeNull(engine); }

CValueObject* CValueObjectManager::CreateStringMap(CMarkVm*) { return nullptr; }

}  // namespace markvm
