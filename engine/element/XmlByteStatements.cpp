#include <algorithm>
#include <cstring>

#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlMessageBlockStatements.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

CDataTypeBytes* AsBytes(CDataTypeBase* value) { return AsKind<CDataTypeBytes>(value, OBJ_BYTES); }

// The bytes variable of "bytecpy", "byteread" and "bytewrite", with the
// statement's texts for an empty name, a failed look-up (which returns the
// look-up's own code), a missing value and another kind.
int FindBytes(CXmlContext* context, const CYMString& name, const char* empty, const char* notFound,
              const char* isNull, const char* notBytes, CDataTypeBytes*& out) {
  out = nullptr;
  if (name.empty()) {
    CYM_TRACE(0, empty);
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* value = nullptr;
  int rv = context->GetDataType(name, &value);
  if (rv != CYM_OK) {
    CYM_TRACE(0, notFound);
    return rv;
  }
  if (!value) {
    CYM_TRACE(0, isNull);
    return CYM_ERROR_FAILURE;
  }
  out = AsBytes(value);
  if (!out) {
    CYM_TRACE(0, notBytes);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Writes the bytes into the free space of the chain, block after block,
// without moving a write position; CYM_OK when all of them fitted.
int WriteIntoSpace(CYMMessageBlock* chain, const char* data, uint64_t n) {
  if (!chain || chain->GetChainedSpace() < n) return CYM_ERROR_FAILURE;
  for (CYMMessageBlock* block = chain; block && n > 0; block = block->GetNext()) {
    const uint64_t piece = std::min<uint64_t>(n, block->GetTopLevelSpace());
    if (piece == 0) continue;
    memcpy(block->GetTopLevelWritePtr(), data, static_cast<size_t>(piece));
    data += piece;
    n -= piece;
  }
  return n == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

// The steps "byteread" and "bytewrite" share; `read` picks the direction.
int MoveBytes(CXmlContext* context, const CYMString& bytesName, const CYMString& msgblk, const CYMString& size,
              bool read) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  CDataTypeMessageBlock block(context->get_Engine());
  CDataTypeBytes* bytes = nullptr;
  int rv = FindBytes(context, bytesName, "no bytes", " can not find the datatype", "no bytes is null", "not bytes",
                     bytes);
  if (rv != CYM_OK) return rv;
  // A duplicate of the variable's chain: the variable's positions never move.
  if (msgblk.empty() || context->Evaluate(msgblk, &block) != CYM_OK) {
    CYM_TRACE(0, "no messageblock");
    return CYM_ERROR_FAILURE;
  }
  if (size.empty()) {
    if (read) {
      CYM_TRACE(0, "no length ");
    } else {
      CYM_TRACE(0, "no src ");
    }
    return CYM_ERROR_FAILURE;
  }
  uint64_t n = 0;
  if (context->EvaluateCount(size, GetMaxBufferBytes(), n, read ? "byteread length" : "bytewrite length") !=
      CYM_OK) {
    CYM_TRACE(0, "no length data type");
    return CYM_ERROR_FAILURE;
  }
  if (n == 0) {
    CYM_TRACE(0, "length is 0");
    return CYM_OK;
  }
  if (bytes->GetBytesSize() < n) {
    CYM_TRACE(0, "not enough space, length=" << n << ",buffersize = " << bytes->GetBytesSize());
    return CYM_ERROR_FAILURE;
  }
  uint64_t moved = 0;
  if (read) {
    if (block.ReadMessageBlockData(bytes->GetBytesBuffer(), n, moved) != CYM_OK) {
      CYM_TRACE(0, "ReadMessageBlockData error");
      return CYM_ERROR_FAILURE;
    }
  } else {
    // The bytes go into the named variable's own free space, where an
    // advance of its write position makes them readable; the duplicate's
    // space is a copy of its own once written to, so it cannot carry them.
    CDataTypeBase* named = nullptr;
    auto* variable = context->GetDataType(msgblk, &named) == CYM_OK
                         ? AsKind<CDataTypeMessageBlock>(named, OBJ_MSGBLOCK)
                         : nullptr;
    const int rv = variable ? WriteIntoSpace(variable->getMessageBlock(), bytes->GetBytesBuffer(), n)
                            : block.WriteMessageBlockData(bytes->GetBytesBuffer(), n, moved);
    if (rv != CYM_OK) {
      CYM_TRACE(0, "WriteMessageBlockData error");
      return CYM_ERROR_FAILURE;
    }
  }
  return CYM_OK;
}

// Finds the offset and the two variables of "streamtobyte" and "streamfrombyte", then runs their step.
using StreamStep = int (CValueObject::*)(CValueObject* bytes, uint64_t offset);
int StreamWithBytes(CXmlContext* context, const CYMString& name, const CYMString& bytesName,
                    const CYMString& index, StreamStep step) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  CDataTypeLong number(context->get_Engine());
  CDataTypeBase* value = nullptr;
  if (name.empty() || context->GetDataType(name, &value) != CYM_OK || !value) return CYM_ERROR_FAILURE;
  CDataTypeBase* found = nullptr;
  if (bytesName.empty() || context->GetDataType(bytesName, &found) != CYM_OK) return CYM_ERROR_FAILURE;
  CDataTypeBytes* bytes = AsBytes(found);
  if (!bytes) return CYM_ERROR_FAILURE;
  if (index.empty()) {
    CYM_TRACE(0, "no length ");
    return CYM_ERROR_FAILURE;
  }
  if (context->Evaluate(index, &number) != CYM_OK) {
    CYM_TRACE(0, "no length data type");
    return CYM_ERROR_FAILURE;
  }
  return (value->*step)(bytes, static_cast<uint64_t>(number.get_dataint64()));
}

}  // namespace

int CXmlByteZero::Execute(CXmlContext* context) {
  if (!context || m_name.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* value = nullptr;
  int rv = context->GetDataType(m_name, &value);
  if (rv != CYM_OK) return rv;
  if (!value) {
    CYM_TRACE(0, "no data type");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBytes* bytes = AsBytes(value);
  if (!bytes) {
    CYM_TRACE(0, "not bytes data type");
    return CYM_ERROR_FAILURE;
  }
  bytes->bytezero();
  return CYM_OK;
}

// "dst" (name), "src" (value) and "size" (output): the first size bytes of
// the source, cut to the destination's size.
int CXmlBytecpy::Execute(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  CDataTypeBytes* dst = nullptr;
  int rv = FindBytes(context, m_name, "no dst", "no dst type", "no dst is null", "no dst is no bytes", dst);
  if (rv != CYM_OK) return rv;
  if (m_value.empty()) {
    CYM_TRACE(0, "no src ");
    return CYM_ERROR_FAILURE;
  }
  // The temporary takes over the source's size and contents.
  CDataTypeBytes src(context->get_Engine());
  if (context->Evaluate(m_value, &src) != CYM_OK) {
    CYM_TRACE(0, "no src data type, src name=" << m_value);
    return CYM_ERROR_FAILURE;
  }
  if (m_output.empty()) {
    CYM_TRACE(0, "no src ");
    return CYM_ERROR_FAILURE;
  }
  uint64_t n = 0;
  if (context->EvaluateCount(m_output, GetMaxBufferBytes(), n, "bytecpy size") != CYM_OK) {
    CYM_TRACE(0, "no length data type");
    return CYM_ERROR_FAILURE;
  }
  if (n == 0) return CYM_OK;
  if (!dst->GetBytesBuffer() || !src.GetBytesBuffer()) return CYM_ERROR_FAILURE;
  if (n > src.GetBytesSize()) {
    CYM_TRACE(0, "length error, cpy length=" << n << ",but src buffer size is=" << src.GetBytesSize());
    return CYM_ERROR_FAILURE;
  }
  memcpy(dst->GetBytesBuffer(), src.GetBytesBuffer(), static_cast<size_t>(std::min(n, dst->GetBytesSize())));
  return CYM_OK;
}

int CXmlByteReadFromMsgBlk::Execute(CXmlContext* context) {
  return MoveBytes(context, m_name, m_value, m_output, true);
}

int CXmlByteWriteToMsgBlk::Execute(CXmlContext* context) {
  return MoveBytes(context, m_name, m_value, m_output, false);
}

// "var" (name), "bytes" (value) and "index" (output).
int CXmlStreamToByte::Execute(CXmlContext* context) {
  return StreamWithBytes(context, m_name, m_value, m_output, &CValueObject::StreamToBytes);
}

int CXmlStreamFromByte::Execute(CXmlContext* context) {
  return StreamWithBytes(context, m_name, m_value, m_output, &CValueObject::StreamFromBytes);
}

}  // namespace markvm
