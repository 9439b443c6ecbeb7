// Data declarations: each tag creates one named script value when it runs.
// What a declaration does depends on where it stands: in script code or
// under the root it declares a variable (locally, or globally with
// "global"); in a parameter list it passes or receives an argument; in a
// class section it only describes a member that each instance gets.
#pragma once

#include "markvm/ObjType.h"
#include "markvm/XmlElement.h"

namespace markvm {

class CDataTypeBase;
class CXmlContext;

class CXmlDataTypeBase : public CXmlElement {
 public:
  // Creates, initialises and registers the value, or passes or receives
  // an argument; CYM_OK or CYM_ERROR_FAILURE.
  int Execute(CXmlContext* context) override;
  // Execute, then the declaration's own end step; a failure is traced,
  // clears the next step and ends the step with its code.
  int ExecBegin(CXmlContext* context) override;
  // Children of a declaration are never stepped: null and CYM_ERROR_NOT_FOUND.
  int GetFirstChild(CXmlElement** out) const override;
  int SetXIatBegin(CXmlContext* context) override;
  // Makes the value as a member of a class instance; CYM_OK or CYM_ERROR_FAILURE.
  int AddDataTypeClass(CXmlContext* context, CValueObject* classObject) override;
  // Adds a copy of the declaration under `root`: CYM_OK, CYM_ERROR_FAILURE for null.
  int MergeToRoot(CXmlRoot* root) override;
  void Dump(unsigned indent, std::ostream& os) const override;
  // The kind of the value the declaration makes.
  virtual OBJType GetObjType() const = 0;

  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& name) { m_name = name; }
  const CYMString& get_keytype() const { return m_keyType; }
  void set_keytype(const CYMString& keyType) { m_keyType = keyType; }
  const CYMString& get_valuetype() const { return m_valueType; }
  void set_valuetype(const CYMString& valueType) { m_valueType = valueType; }
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& value) { m_value = value; }
  const CYMString& get_size() const { return m_size; }
  void set_size(const CYMString& size) { m_size = size; }
  const CYMString& get_reference() const { return m_reference; }
  void set_reference(const CYMString& reference) { m_reference = reference; }
  bool get_global() const { return m_global; }
  void set_global(bool global) { m_global = global; }
  const CYMString& get_in() const { return m_in; }
  void set_in(const CYMString& in) { m_in = in; }
  const CYMString& get_out() const { return m_out; }
  void set_out(const CYMString& out) { m_out = out; }

 private:
  // A new value of the declaration's kind, initialised from the
  // attributes; null (traced) on failure.
  CDataTypeBase* CreateValue(CXmlContext* context) const;
  int ContextCreateDataType(CXmlContext* context) const;
  int ContextCreateDataTypeReference(CXmlContext* context) const;
  int PassArgument(CXmlContext* context, bool reference) const;
  int ReceiveArgument(CXmlContext* context) const;
  void TraceError() const;

  CYMString m_name;
  CYMString m_keyType;
  CYMString m_valueType;
  CYMString m_value;
  CYMString m_size;
  CYMString m_reference;
  bool m_global = false;
  CYMString m_in;
  CYMString m_out;
};

#define MARKVM_DATATYPE_ELEMENT(cls, type, name, objType)  \
  class cls : public CXmlDataTypeBase {                      \
   public:                                                   \
    MARKVM_ELEMENT_KIND(type, name)                          \
    OBJType GetObjType() const override { return objType; } \
  };

MARKVM_DATATYPE_ELEMENT(CXmlInt8, ELEM_INT8, "int8", OBJ_INT8)
MARKVM_DATATYPE_ELEMENT(CXmlInt16, ELEM_INT16, "int16", OBJ_INT16)
MARKVM_DATATYPE_ELEMENT(CXmlInt32, ELEM_INT32, "int32", OBJ_INT32)
MARKVM_DATATYPE_ELEMENT(CXmlInt64, ELEM_INT64, "int64", OBJ_INT64)
MARKVM_DATATYPE_ELEMENT(CXmlUInt8, ELEM_UINT8, "uint8", OBJ_UINT8)
MARKVM_DATATYPE_ELEMENT(CXmlUInt16, ELEM_UINT16, "uint16", OBJ_UINT16)
MARKVM_DATATYPE_ELEMENT(CXmlUInt32, ELEM_UINT32, "uint32", OBJ_UINT32)
MARKVM_DATATYPE_ELEMENT(CXmlUInt64, ELEM_UINT64, "uint64", OBJ_UINT64)
MARKVM_DATATYPE_ELEMENT(CXmlLong, ELEM_LONG, "long", OBJ_LONG)
MARKVM_DATATYPE_ELEMENT(CXmlString, ELEM_STRING, "CYMString", OBJ_STRING)
MARKVM_DATATYPE_ELEMENT(CXmlDataTypeObject, ELEM_DATATYPE_OBJECT, "object", OBJ_OBJECT)
MARKVM_DATATYPE_ELEMENT(CXmlDouble, ELEM_DOUBLE, "double", OBJ_DOUBLE)
MARKVM_DATATYPE_ELEMENT(CXmlBoolean, ELEM_BOOLEAN, "boolean", OBJ_BOOLEAN)
MARKVM_DATATYPE_ELEMENT(CXmlBytes, ELEM_BYTES, "bytes", OBJ_BYTES)
MARKVM_DATATYPE_ELEMENT(CXmlPair, ELEM_PAIR, "pair", OBJ_PAIR)
MARKVM_DATATYPE_ELEMENT(CXmlParams, ELEM_PARAMS, "params", OBJ_PARAMS)
MARKVM_DATATYPE_ELEMENT(CXmlPointer, ELEM_POINTER, "pointer", OBJ_POINTER)
MARKVM_DATATYPE_ELEMENT(CXmlPyVariable, ELEM_PYVARIABLE, "pyvariable", OBJ_PYVARIABLE)
MARKVM_DATATYPE_ELEMENT(CXmlVariable, ELEM_VARIABLE, "variable", OBJ_VARIABLE)
MARKVM_DATATYPE_ELEMENT(CXmlMessageBlock, ELEM_MESSAGEBLOCK, "messageblock", OBJ_MSGBLOCK)
MARKVM_DATATYPE_ELEMENT(CXmlHashMap, ELEM_HASHMAP, "hashmap", OBJ_HASHMAP)
MARKVM_DATATYPE_ELEMENT(CXmlList, ELEM_LIST, "list", OBJ_LIST)
MARKVM_DATATYPE_ELEMENT(CXmlVector, ELEM_VECTOR, "vector", OBJ_VECTOR)
MARKVM_DATATYPE_ELEMENT(CXmlStack, ELEM_STACK, "stack", OBJ_STACK)
MARKVM_DATATYPE_ELEMENT(CXmlQueue, ELEM_QUEUE, "queue", OBJ_QUEUE)
MARKVM_DATATYPE_ELEMENT(CXmlArray, ELEM_ARRAY, "array", OBJ_ARRAY)
MARKVM_DATATYPE_ELEMENT(CXmlHashMapIterator, ELEM_HASHMAP_ITERATOR, "hashmapiterator", OBJ_HASHMAP_ITERATOR)
MARKVM_DATATYPE_ELEMENT(CXmlListIterator, ELEM_LIST_ITERATOR, "listiterator", OBJ_LIST_ITERATOR)
MARKVM_DATATYPE_ELEMENT(CXmlVectorIterator, ELEM_VECTOR_ITERATOR, "vector-iterator", OBJ_VECTOR_ITERATOR)
MARKVM_DATATYPE_ELEMENT(CXmlArrayIterator, ELEM_ARRAY_ITERATOR, "array-iterator", OBJ_ARRAY_ITERATOR)

#undef MARKVM_DATATYPE_ELEMENT

}  // namespace markvm
