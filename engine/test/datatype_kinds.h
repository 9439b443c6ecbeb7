// The engine's data kinds registered with the test engine, and the helpers
// the data-type tests share.
#pragma once

#include <string>
#include <vector>

#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/TimerObject.h"
#include "test_engine.h"

namespace markvm_test {

using namespace markvm;

// T needs a constructor that takes the test engine and must derive from CValueObject. The lambda
// captures nothing, since T is fixed at compile time and the engine arrives as an argument.
template <typename T>
void Register(CTestEngine& engine, OBJType type) {
  engine.SetFactory(type, [](CTestEngine* e) -> CValueObject* { return new T(e); });
}

inline void RegisterValueKinds(CTestEngine& engine) {
  Register<CDataTypeVariable>(engine, OBJ_VARIABLE);
  Register<CDataTypeInt8>(engine, OBJ_INT8);
  Register<CDataTypeInt16>(engine, OBJ_INT16);
  Register<CDataTypeInt32>(engine, OBJ_INT32);
  Register<CDataTypeInt64>(engine, OBJ_INT64);
  Register<CDataTypeUInt8>(engine, OBJ_UINT8);
  Register<CDataTypeUInt16>(engine, OBJ_UINT16);
  Register<CDataTypeUInt32>(engine, OBJ_UINT32);
  Register<CDataTypeUInt64>(engine, OBJ_UINT64);
  Register<CDataTypeLong>(engine, OBJ_LONG);
  Register<CDataTypeString>(engine, OBJ_STRING);
  Register<CDataTypeObject>(engine, OBJ_OBJECT);
  Register<CDataTypeDouble>(engine, OBJ_DOUBLE);
  Register<CDataTypeBoolean>(engine, OBJ_BOOLEAN);
  Register<CDataTypeParams>(engine, OBJ_PARAMS);
  Register<CDataTypePointer>(engine, OBJ_POINTER);
  Register<CTimerObject>(engine, OBJ_TIMEROBJ);
  Register<CDataTypeNull>(engine, OBJ_NULL);
  engine.SetFactory(OBJ_EVENT, [](CTestEngine* e) -> CValueObject* { return new CXmlEvent(e); });
}

// An engine with every kind registered.
class CKindsEngine : public CTestEngine {
 public:
  // Registers in the constructor, so the kinds can be made as soon as the engine exists.
  CKindsEngine() { RegisterValueKinds(*this); }

  template <typename T>
  T* Make(OBJType type) {
    // Gives null if nothing was created or if the object is not a T: asking for a CDataTypeString
    // with OBJ_INT32 yields null, not a wrong cast.
    return dynamic_cast<T*>(CreateDataType(type));
  }
  // New values holding what they are given.
  markvm::CDataTypeString* Text(const std::string& text) {
    return With(Make<markvm::CDataTypeString>(markvm::OBJ_STRING), text);
  }
  markvm::CDataTypeInt32* Int(int number) { return With(Make<markvm::CDataTypeInt32>(markvm::OBJ_INT32), number); }
  markvm::CDataTypeDouble* Number(double number) {
    return With(Make<markvm::CDataTypeDouble>(markvm::OBJ_DOUBLE), number);
  }

 private:
  // Returns the value it was given, so creation and setting fit in one expression. The value must
  // not be null, as it is used without a check.
  template <typename T, typename D>
  static T* With(T* value, const D& data) {
    value->set_data(data);
    return value;
  }
};

// A message-block value: the chain it was given.
class CTestMessageBlock : public CDataTypeBase, public IMessageBlockValue {
 public:
  explicit CTestMessageBlock(IValueEngine* engine) : CDataTypeBase(engine, OBJ_MSGBLOCK, "messageblock") {}
  ~CTestMessageBlock() override {
    // The value owns its chain and frees all of it here.
    if (m_chain) m_chain->DestroyChained();
  }
  int AppendMessageBlock(CYMMessageBlock* block) override {
    if (!block) return CYM_ERROR_FAILURE;
    // Takes a copy of the whole chain, so the caller keeps its own blocks and may destroy them.
    // The first copy becomes the head, and later ones are added to it.
    CYMMessageBlock* copy = block->DuplicateChained();
    if (m_chain) {
      m_chain->Append(copy);
    } else {
      m_chain = copy;
    }
    return CYM_OK;
  }
  // Hands out the chain itself, not a copy. It still belongs to this value and is null until
  // something has been appended.
  CYMMessageBlock* GetMessageBlock() override { return m_chain; }
  std::string Text() const { return m_chain ? std::string(m_chain->FlattenChained()) : std::string(); }
  CYMMessageBlock* m_chain = nullptr;
};

// The network form of a value, as bytes.
inline std::vector<uint8_t> NetworkForm(CValueObject& value, size_t room = 256) {
  CYMMessageBlock block(room);
  CYMByteStreamNetwork out(block);
  value.StreamToNetwork(out);
  // Flattening joins the text of all chained blocks, so the bytes come out in one piece even if
  // the form spans several.
  std::string flat = block.FlattenChained();
  // Turns each char into an unsigned byte, so a char of -1 compares as 0xFF.
  return std::vector<uint8_t>(flat.begin(), flat.end());
}

// A stream over `bytes` to read from; the block outlives the stream.
struct ReadStream {
  // An empty input still gets a block of one byte, but with a write position of 0, so there is
  // nothing to read.
  explicit ReadStream(const std::vector<uint8_t>& bytes)
      : block(bytes.empty() ? 1 : bytes.size(), reinterpret_cast<const char*>(bytes.data()), 0, bytes.size()),
        stream(block) {}
  // Must stay declared before the stream: members are built in this order, and the stream's
  // constructor takes the block.
  CYMMessageBlock block;
  CYMByteStreamNetwork stream;
};

}  // namespace markvm_test
