// Base of every value a script declares, and the rules its serialised forms
// share.
#pragma once

#include <memory>

#include "markvm/IXmlContext.h"
#include "markvm/ValueObject.h"

namespace markvm {

// The buffer of a bytes value (kind 44) as the bytes forms write into and
// read from it. The buffer is never grown or moved by a form.
class IBytesBuffer {
 public:
  virtual char* GetBytesBuffer() = 0;
  virtual uint64_t GetBytesSize() const = 0;

 protected:
  virtual ~IBytesBuffer() = default;
};

// A message-block value (kind 5) as the file object fills it and the call
// elements send it.
class IMessageBlockValue {
 public:
  // Appends a duplicate of the chain `block` (which stays the caller's) to
  // the value's chain; CYM_ERROR_FAILURE for null, else CYM_OK.
  virtual int AppendMessageBlock(CYMMessageBlock* block) = 0;
  // The value's chain (it stays the value's); null when it holds none. A
  // value kind that keeps a chain answers with it; the default has none.
  virtual CYMMessageBlock* GetMessageBlock() { return nullptr; }

 protected:
  virtual ~IMessageBlockValue() = default;
};

// Serialised forms, shared by every kind:
// - numbers are big-endian; a form has no kind tag and, at the top level, no
//   overall length: the reader holds a value of the same kind and shape;
// - the network form and the bytes form are the same bytes, GetStreamLength()
//   long; a composite's length is the sum of its parts';
// - network form: written to or read from the byte stream, whose sticky
//   status tells the caller about a failure once the whole value has passed;
//   the value's operation itself returns CYM_OK;
// - bytes form: CYM_ERROR_FAILURE, with nothing written or read, unless the whole form
//   fits inside the bytes value at the offset (GetBytesWindow); the caller
//   advances its offset by GetStreamLength();
// - a composite handles its parts in order, each at its running offset, and
//   goes on behind a part that failed.
class CDataTypeBase : public CValueObject {
 public:
  // The declaration attributes. Most values (container elements, temporaries)
  // have none, so they live apart from the value, and values that carry the
  // same ones (clones, a map's entries) share one copy; a value changing its
  // own first gets a copy of its own.
  struct CDeclaration {
    CYMString name;
    CYMString keyType;
    CYMString valueType;
    CYMString value;
    CYMString size;
  };
  typedef std::shared_ptr<CDeclaration> DeclarationPtr;

  CDataTypeBase(IValueEngine* engine, OBJType type, const CYMString& typeName)
      : CValueObject(engine, type, typeName) {}
  // Member-wise (the attributes are shared); serves objects that embed a
  // data type by value.
  CDataTypeBase(const CDataTypeBase& other) = default;

  // Empties the declaration attributes, then the value-object part.
  void Clear() override;
  bool IsDataType() override { return true; }

  virtual bool IsInteger() { return false; }
  virtual bool IsIterator() { return false; }
  virtual bool IsContainer() { return false; }
  virtual bool IsClientNetwork() { return false; }
  virtual bool IsServerNetwork() { return false; }
  virtual bool IsTransportNetwork() { return false; }

  // The declaration step: stores the name and every non-empty attribute,
  // then, with a context, evaluates the initial value into this object, or
  // else the size expression, whose text replaces the size. CYM_ERROR_FAILURE for an
  // empty name, for a hashmap (or its iterator) without key or value type,
  // and for an expression that does not evaluate (traced).
  virtual int Init(IXmlContext* context, const CYMString& name, const CYMString& value,
                   const CYMString& keyType, const CYMString& valueType, const CYMString& size);

  // Copies the declaration attributes; each kind's own Assign copies the value.
  void Assign(CDataTypeBase* other);

  const CYMString& get_name() const { return m_declaration ? m_declaration->name : NoText(); }
  void set_name(const CYMString& name) { Attribute(&CDeclaration::name, name); }
  const CYMString& get_keytype() const { return m_declaration ? m_declaration->keyType : NoText(); }
  void set_keytype(const CYMString& keyType) { Attribute(&CDeclaration::keyType, keyType); }
  const CYMString& get_valuetype() const { return m_declaration ? m_declaration->valueType : NoText(); }
  void set_valuetype(const CYMString& valueType) { Attribute(&CDeclaration::valueType, valueType); }
  const CYMString& get_value() const { return m_declaration ? m_declaration->value : NoText(); }
  void set_value(const CYMString& value) { Attribute(&CDeclaration::value, value); }
  const CYMString& get_size() const { return m_declaration ? m_declaration->size : NoText(); }
  void set_size(const CYMString& size) { Attribute(&CDeclaration::size, size); }

  // The attributes as one shared block (null when the value has none), and
  // taking such a block over in place of the value's own.
  const DeclarationPtr& GetDeclaration() const { return m_declaration; }
  void ShareDeclaration(const DeclarationPtr& declaration) { m_declaration = declaration; }

  // The `length` bytes at `offset` of a bytes value's buffer, or null when the
  // value is no bytes value, is empty, when the offset is not inside it or
  // when the bytes do not fit between the offset and its end.
  static char* GetBytesWindow(CValueObject* bytes, uint64_t offset, uint64_t length);

 private:
  // Traces the expression that failed and gives CYM_ERROR_FAILURE.
  static int EvaluateFailed(const CYMString& expression);
  // The empty text every absent attribute reads as.
  static const CYMString& NoText();
  // The value's own attributes, made or copied first when it has none or
  // shares them. The block stays in place while the value alone holds it,
  // so a text read from it earlier stays valid.
  CDeclaration& OwnDeclaration();
  void Attribute(CYMString CDeclaration::*field, const CYMString& text) {
    if (!m_declaration && text.empty()) return;
    OwnDeclaration().*field = text;
  }

  DeclarationPtr m_declaration;
};

// A new value of `self`'s kind from its engine, as T; null when the engine
// gives none or gives another class (that value is destroyed).
template <typename T>
T* MakeSameKind(T* self) {
  return CreateValueAs<T>(self->GetEngine(), self->GetObjType());
}

// MakeSameKind with `self` copied in through T's Assign: the usual
// CloneValueObject of a kind.
template <typename T>
CValueObject* CloneSameKind(T* self) {
  T* clone = MakeSameKind(self);
  if (clone) clone->Assign(self);
  return clone;
}

// `other` as T when it is a T that reports `kind`; else null.
template <typename T>
T* AsKind(CValueObject* other, OBJType kind) {
  auto* same = dynamic_cast<T*>(other);
  return same && same->GetObjType() == kind ? same : nullptr;
}

// Abstract base of the integer kinds: every getter reads the value converted
// to its width, every setter stores a number converted to the kind's own.
class CDataTypeInteger : public CDataTypeBase {
 public:
  using CDataTypeBase::CDataTypeBase;

  bool IsInteger() override { return true; }

  virtual signed char get_dataint8() = 0;
  virtual short get_dataint16() = 0;
  virtual int get_dataint32() = 0;
  virtual long long get_dataint64() = 0;
  virtual unsigned char get_datauint8() = 0;
  virtual unsigned short get_datauint16() = 0;
  virtual unsigned int get_datauint32() = 0;
  virtual unsigned long long get_datauint64() = 0;
  virtual long get_datalong() = 0;
  virtual void set_data(signed char value) = 0;
  virtual void set_data(short value) = 0;
  virtual void set_data(int value) = 0;
  virtual void set_data(long long value) = 0;
  virtual void set_data(unsigned char value) = 0;
  virtual void set_data(unsigned short value) = 0;
  virtual void set_data(unsigned int value) = 0;
  virtual void set_data(unsigned long long value) = 0;
  virtual void set_datalong(long value) = 0;
};

// The value as an integer kind, or null. Only the integer kinds answer
// IsInteger, so no type search is needed (a dynamic_cast compares type
// names class by class on every step that reads a number).
inline CDataTypeInteger* AsInteger(CValueObject* value) {
  if (!value || !value->IsDataType()) return nullptr;
  CDataTypeBase* data = static_cast<CDataTypeBase*>(value);
  return data->IsInteger() ? static_cast<CDataTypeInteger*>(data) : nullptr;
}

}  // namespace markvm
