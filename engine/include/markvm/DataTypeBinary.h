// The two binary kinds: a bytes value (a fixed buffer that scripts address
// byte by byte, and the target of every kind's bytes form) and a
// message-block value (a chain of the base library's message blocks that
// values are written into and read out of in their network form).
#pragma once

#include <cstdint>
#include <vector>

#include "markvm/DataTypeBase.h"

namespace markvm {

// The most bytes that one bytes declaration or one message-block
// declaration may ask for (a process-wide setting): a larger size is
// refused with a trace line, so that one line of a page cannot take the
// process's memory. A limit of 0 restores the default.
constexpr uint64_t kDefaultMaxBufferBytes = 64u << 20;
void SetMaxBufferBytes(uint64_t bytes);
uint64_t GetMaxBufferBytes();

// A declared buffer size: a whole number from 0 to GetMaxBufferBytes()
// (ParseCount of TextUtil.h); false, `why` saying what is wrong, otherwise.
bool ParseBufferSize(const CYMString& text, int64_t& out, CYMString& why);

// Kind 44. The length is the buffer's size when Init makes it and the
// number of bytes that count afterwards: setBytes can lower it, nothing
// raises it. The declared size (the size text) stays as declared.
class CDataTypeBytes : public CDataTypeBase, public IBytesBuffer {
 public:
  explicit CDataTypeBytes(IValueEngine* engine) : CDataTypeBase(engine, OBJ_BYTES, "bytes") {}

  // Without a value text the buffer is the declared size of zero bytes
  // (a size that is not a positive number fails); with one, the value text
  // is evaluated into this value (over the declared buffer when a size is
  // given).
  int Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString& keyType,
           const CYMString& valueType, const CYMString& size) override;

  void Assign(CDataTypeBytes* other);
  // The declared size: the size text as a decimal number.
  int64_t GetSize() const;
  int GetIndexOf(int64_t position, uint8_t& out) const;
  int SetIndexOf(int64_t position, uint8_t byte);
  // Copies n bytes to the start; the length becomes n. Fails (traced) when
  // n is more than the length.
  int setBytes(const char* data, uint64_t n);
  void bytezero();
  void memset() { bytezero(); }

  char* GetBytesBuffer() override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
  uint64_t GetBytesSize() const override { return m_length; }

  void Clear() override;
  void ClearData() override { bytezero(); }
  CValueObject* CloneValueObject() override;
  int AssignData(CValueObject* other) override;
  bool IsEqual(CValueObject*) override { return false; }
  CYMString ToString() override;
  uint64_t GetStreamLength() override { return m_length; }
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  std::vector<char> m_buffer;
  uint64_t m_length = 0;
};

// Kind 5. The value owns at most one chain and destroys it whenever it
// lets go of it. Chains handed in by AppendMessageBlock and AssignData are
// duplicated; one handed in by AddMessageBlock becomes the value's.
class CDataTypeMessageBlock : public CDataTypeBase, public IMessageBlockValue {
 public:
  explicit CDataTypeMessageBlock(IValueEngine* engine) : CDataTypeBase(engine, OBJ_MSGBLOCK, "messageblock") {}
  ~CDataTypeMessageBlock() override { DestroyMessageBlock(); }

  // The declaration: the base initialisation (a value text naming a message
  // block gives a duplicate of its chain), then a size above 0 appends one
  // empty block of that capacity.
  int Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString& keyType,
           const CYMString& valueType, const CYMString& size) override;

  void Assign(CDataTypeBase* other);
  CYMMessageBlock* getMessageBlock() const { return m_chain; }
  CYMMessageBlock* GetMessageBlock() override { return m_chain; }
  int AppendMessageBlock(CYMMessageBlock* block) override;
  // Holds `block` itself (its ownership passes to the value).
  void AddMessageBlock(CYMMessageBlock* block);
  void DestroyMessageBlock();
  uint64_t GetMessageBlockSize() const { return m_chain ? m_chain->GetChainedLength() : 0; }
  uint64_t cap() const { return m_chain ? m_chain->GetChainedCapacity() : 0; }
  uint64_t GetChainedSpace() const { return m_chain ? m_chain->GetChainedSpace() : 0; }
  void ReclaimGarbage();
  void RewindChained();
  void SetMessageBlockSize(int64_t size);

  // Bytes between two message blocks: this chain's readable bytes into the
  // destination, or the source's readable bytes into this chain's space.
  int ReadMessageBlockData(CDataTypeBase* destination);
  int WriteMessageBlockData(CDataTypeBase* source);
  int ReadMessageBlockData(char* buffer, uint64_t n, uint64_t& count);
  int WriteMessageBlockData(const char* data, uint64_t n, uint64_t& count);
  // A value written into the chain in its network form, or read out of it.
  int StreamToAssign(CDataTypeBase* value);
  int StreamFromAssign(CDataTypeBase* value);

  void Clear() override;
  void ClearData() override { DestroyMessageBlock(); }
  CValueObject* CloneValueObject() override;
  int AssignData(CValueObject* other) override;
  bool IsEqual(CValueObject*) override { return false; }
  uint64_t GetStreamLength() override { return GetMessageBlockSize(); }
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  CYMMessageBlock* m_chain = nullptr;
};

}  // namespace markvm
