/*
 * Carries out the statements on message blocks: they change, measure, copy and split chains, and
 * move data between them and other variables. The chain statements check everything first (the
 * block through FindMessageBlock, then a second variable, then a count) and touch the chain last,
 * so a failed check changes neither variable. The read and stream statements use
 * LookupMessageBlock instead, which passes on the look-up's own code. The source element at the
 * end checks its variable when it begins and offers the chain through GetSrc.
 */
#include "markvm/XmlMessageBlockStatements.h"

#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

CDataTypeMessageBlock* AsMessageBlock(CDataTypeBase* value) {
  return AsKind<CDataTypeMessageBlock>(value, OBJ_MSGBLOCK);
}


// The message-block variable a chain statement works on: checked in the
// statements' shared order (engine, a name found, a value, a message block).
int FindMessageBlock(CXmlContext* context, const CYMString& name, CDataTypeMessageBlock*& out) {
  // Cleared first, so out is non-null exactly when CYM_OK is returned. Success does not promise a
  // chain: the variable may be empty, and callers test getMessageBlock() themselves.
  out = nullptr;
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  CDataTypeBase* value = nullptr;
  if (name.empty() || context->GetDataType(name, &value) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!value) {
    CYM_TRACE(0, "Write can not find the name variable");
    return CYM_ERROR_FAILURE;
  }
  out = AsMessageBlock(value);
  if (!out) {
    CYM_TRACE(0, "only messageblock can write");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// The second variable of a chain statement: found with a value (else
// `missing` is traced).
int FindSecond(CXmlContext* context, const CYMString& name, const char* missing, CDataTypeBase*& out) {
  // The context is not tested here. Callers run FindMessageBlock first, which has already refused
  // a null context, and that order has to stay.
  out = nullptr;
  if (name.empty() || context->GetDataType(name, &out) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!out) {
    CYM_TRACE(0, missing);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Writes out only after the variable was found, so callers start with a null pointer of their own.
int FindSecondMessageBlock(CXmlContext* context, const CYMString& name, const char* missing,
                           CDataTypeMessageBlock*& out) {
  CDataTypeBase* value = nullptr;
  int rv = FindSecond(context, name, missing, value);
  if (rv != CYM_OK) return rv;
  out = AsMessageBlock(value);
  if (!out) {
    CYM_TRACE(0, "only messageblock can write");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// A variable that is missing is traced with the caller's text, but one that is not an integer
// fails without a trace.
int FindSecondInteger(CXmlContext* context, const CYMString& name, const char* missing, CDataTypeInteger*& out) {
  CDataTypeBase* value = nullptr;
  int rv = FindSecond(context, name, missing, value);
  if (rv != CYM_OK) return rv;
  out = AsInteger(value);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

// A count of bytes an element is given (at most the declarations' limit).
int EvaluateCount(CXmlContext* context, const CYMString& text, const char* what, uint64_t& out) {
  // An empty text is an error and is not read as 0. Whatever code the evaluation gives, callers
  // see only CYM_ERROR_FAILURE.
  if (text.empty()) return CYM_ERROR_FAILURE;
  return context->EvaluateCount(text, GetMaxBufferBytes(), out, what) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// A message-block variable found by name: the look-up's own code when it
// fails, CYM_ERROR_FAILURE when it finds no message block.
int LookupMessageBlock(CXmlContext* context, const CYMString& name, CDataTypeMessageBlock*& out) {
  // The context must not be null; the read and stream statements test it before they call. Nothing
  // is traced here, unlike in FindMessageBlock.
  out = nullptr;
  CDataTypeBase* value = nullptr;
  int rv = context->GetDataType(name, &value);
  if (rv != CYM_OK) return rv;
  out = AsMessageBlock(value);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

// The three chain figures stored into an integer variable.
int StoreFigure(CXmlContext* context, const CYMString& name, const CYMString& to,
                size_t (CYMMessageBlock::*figure)() const) {
  // The figure comes in as a member-function pointer, so the capacity, length and space statements
  // share these checks and differ only in the method they name.
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, name, block);
  if (rv != CYM_OK) return rv;
  CDataTypeInteger* target = nullptr;
  rv = FindSecondInteger(context, to, "Write can not find the value variable", target);
  if (rv != CYM_OK) return rv;
  // With no chain the target keeps its old value and the statement still succeeds, so a script
  // sees no 0 for an empty variable.
  if (CYMMessageBlock* chain = block->getMessageBlock()) {
    target->set_data(static_cast<unsigned int>((chain->*figure)()));
  }
  return CYM_OK;
}

// The two pointer advances.
int Advance(CXmlContext* context, const CYMString& name, const CYMString& size, const CYMString& result,
            int (CYMMessageBlock::*advance)(size_t, uint32_t*)) {
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, name, block);
  if (rv != CYM_OK) return rv;
  CDataTypeInteger* target = nullptr;
  // The target is found before the pointer moves. Otherwise a wrong result name would leave the
  // chain advanced with the distance lost.
  rv = FindSecondInteger(context, result, "Write can not find the name variable", target);
  if (rv != CYM_OK) return rv;
  uint64_t count = 0;
  if (EvaluateCount(context, size, "advance size", count) != CYM_OK) return CYM_ERROR_FAILURE;
  if (CYMMessageBlock* chain = block->getMessageBlock()) {
    // The target receives the distance the advance reports, not the one asked for, and the
    // advance's own return code is not passed on. If 10 is asked for and 6 is reported, the target
    // becomes 6 and the result is CYM_OK.
    uint32_t moved = 0;
    (chain->*advance)(static_cast<size_t>(count), &moved);
    target->set_data(static_cast<unsigned int>(moved));
  }
  return CYM_OK;
}

}  // namespace

// ---------------------------------------------------------- shared steps


void CXmlBinaryStatement::Dump(unsigned indent, std::ostream& os) const {
  // A statement without a heading dumps nothing at all, not even the indent.
  const char* heading = DumpHeading();
  if (!heading) return;
  DumpIndent(indent, os);
  os << heading << "(name=" << m_name;
  if (DumpsValue()) {
    os << "  value=" << m_value << ")" << std::endl << std::endl;
  } else {
    os << std::endl;
  }
}

// ------------------------------------------------------ chain statements

int CXmlDestroyChained::Execute(CXmlContext* context) {
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, m_name, block);
  if (rv != CYM_OK) return rv;
  // Only the content goes. The variable stays in the context and can be filled again by a later
  // statement.
  block->DestroyMessageBlock();
  return CYM_OK;
}

// "to" (the output text) takes over the part that follows the first
// "size" bytes of the source chain.
int CXmlDisjoint::Execute(CXmlContext* context) {
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, m_name, block);
  if (rv != CYM_OK) return rv;
  CDataTypeMessageBlock* target = nullptr;
  rv = FindSecondMessageBlock(context, m_output, "Write can not find the name variable", target);
  if (rv != CYM_OK) return rv;
  // With 10 bytes in the source and a size of 4, the first 4 stay and the other 6 go to the
  // target. The target is not emptied here beforehand. With no source chain it is left alone.
  uint64_t count = 0;
  if (EvaluateCount(context, m_value, "disjoint size", count) != CYM_OK) return CYM_ERROR_FAILURE;
  if (CYMMessageBlock* chain = block->getMessageBlock()) {
    target->AddMessageBlock(chain->Disjoint(static_cast<size_t>(count)));
  }
  return CYM_OK;
}

int CXmlDuplicateChained::Execute(CXmlContext* context) {
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, m_name, block);
  if (rv != CYM_OK) return rv;
  CDataTypeMessageBlock* target = nullptr;
  // The target is named by m_value here, whereas CXmlDisjoint needs m_value for the size and names
  // its target in m_output.
  rv = FindSecondMessageBlock(context, m_value, "Write can not find the value variable", target);
  if (rv != CYM_OK) return rv;
  if (CYMMessageBlock* chain = block->getMessageBlock()) {
    target->AddMessageBlock(chain->DuplicateChained());
  }
  return CYM_OK;
}

int CXmlFlattenChained::Execute(CXmlContext* context) {
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, m_name, block);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* value = nullptr;
  rv = FindSecond(context, m_value, "Write can not find the value variable", value);
  if (rv != CYM_OK) return rv;
  // Only a string variable can take the flattened text. From the bytes "ab", zero, "c" it gets
  // "ab"; with no chain it keeps its old text.
  auto* text = AsKind<CDataTypeString>(value, OBJ_STRING);
  if (!text) {
    CYM_TRACE(0, "only messageblock can write");
    return CYM_ERROR_FAILURE;
  }
  // The text ends at the first zero byte.
  if (CYMMessageBlock* chain = block->getMessageBlock()) text->set_data(CYMString(chain->FlattenChained().c_str()));
  return CYM_OK;
}

int CXmlGetChainedCapacity::Execute(CXmlContext* context) {
  return StoreFigure(context, m_name, m_value, &CYMMessageBlock::GetChainedCapacity);
}

int CXmlGetChainedLength::Execute(CXmlContext* context) {
  return StoreFigure(context, m_name, m_value, &CYMMessageBlock::GetChainedLength);
}

int CXmlGetChainedSpace::Execute(CXmlContext* context) {
  return StoreFigure(context, m_name, m_value, &CYMMessageBlock::GetChainedSpace);
}

int CXmlReclaimGarbage::Execute(CXmlContext* context) {
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, m_name, block);
  if (rv != CYM_OK) return rv;
  block->ReclaimGarbage();
  return CYM_OK;
}

int CXmlRewindChained::Execute(CXmlContext* context) {
  CDataTypeMessageBlock* block = nullptr;
  int rv = FindMessageBlock(context, m_name, block);
  if (rv != CYM_OK) return rv;
  block->RewindChained();
  return CYM_OK;
}

// m_name names the chain, m_value is the expression for the size, and m_output names the integer
// that receives the distance moved. The write pointer's statement uses them in the same way.
int CXmlAdvanceChainedReadPtr::Execute(CXmlContext* context) {
  return Advance(context, m_name, m_value, m_output, &CYMMessageBlock::AdvanceChainedReadPtr);
}

int CXmlAdvanceChainedWritePtr::Execute(CXmlContext* context) {
  return Advance(context, m_name, m_value, m_output, &CYMMessageBlock::AdvanceChainedWritePtr);
}

// The target holds exactly the text's bytes (zero bytes included).
int CXmlString2MB::Execute(CXmlContext* context) {
  // The roles are swapped against the chain statements above: m_value names the block to fill and
  // m_name is the text expression. The look-up also covers a null context, so the context can be
  // used below without another test.
  CDataTypeMessageBlock* target = nullptr;
  int rv = FindMessageBlock(context, m_value, target);
  if (rv != CYM_OK) return rv;
  if (m_name.empty()) return CYM_ERROR_FAILURE;
  CDataTypeString text(context->get_Engine());
  if (context->Evaluate(m_name, &text) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString& bytes = text.get_datastring();
  // The block borrows the bytes of text instead of copying them, and DONT_DELETE keeps it from
  // freeing them, so text has to outlive it. The second size marks all the bytes as written;
  // without it the block would count as empty.
  CYMMessageBlock block(bytes.size(), bytes.data(), CYMMessageBlock::DONT_DELETE, bytes.size());
  // Destroyed only after the evaluation, so an expression that reads the target still sees its old
  // content, and a failed one leaves it whole.
  target->DestroyMessageBlock();
  target->AppendMessageBlock(&block);
  return CYM_OK;
}

// ------------------------------------------------ values and whole chains

int CXmlWrite::Execute(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  if (m_value.empty()) {
    CYM_TRACE(0, "no name");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeMessageBlock* target = nullptr;
  int rv = FindMessageBlock(context, m_value, target);
  if (rv != CYM_OK) return rv;
  // A duplicate of the source, so that the source's own positions never move.
  CDataTypeMessageBlock source(context->get_Engine());
  // An empty m_name skips the evaluation and leaves source without a chain, which the next test
  // turns into a failure.
  if (!m_name.empty() && context->Evaluate(m_name, &source) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!source.getMessageBlock()) return CYM_ERROR_FAILURE;
  // The write's own code goes back unchanged, while CXmlRead reduces a failed read to
  // CYM_ERROR_FAILURE.
  return target->WriteMessageBlockData(&source);
}

int CXmlRead::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeMessageBlock* source = nullptr;
  int rv = LookupMessageBlock(context, m_value, source);
  if (rv != CYM_OK) return rv;
  CDataTypeMessageBlock* target = nullptr;
  // Data goes from m_value's block into m_name's. Only the look-up of the source reports its own
  // code; an empty, unknown or unsuitable target gives CYM_ERROR_FAILURE.
  if (m_name.empty() || LookupMessageBlock(context, m_name, target) != CYM_OK) return CYM_ERROR_FAILURE;
  return source->ReadMessageBlockData(target) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CXmlStreamTo::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeMessageBlock* block = nullptr;
  int rv = LookupMessageBlock(context, m_value, block);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* value = nullptr;
  if (!m_name.empty()) {
    rv = context->GetDataType(m_name, &value);
    if (rv != CYM_OK) return rv;
  }
  // An empty m_name skips the look-up and is caught here together with a variable that has no
  // value. The kind is not checked, so whether it suits is left to StreamToAssign.
  if (!value) return CYM_ERROR_FAILURE;
  return block->StreamToAssign(value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CXmlStreamFrom::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeMessageBlock* block = nullptr;
  int rv = LookupMessageBlock(context, m_value, block);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* value = nullptr;
  // Differs from CXmlStreamTo in its error code: a failed look-up of this variable becomes
  // CYM_ERROR_FAILURE instead of being passed on.
  if (!m_name.empty() && context->GetDataType(m_name, &value) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!value) return CYM_ERROR_FAILURE;
  return block->StreamFromAssign(value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------- messageblocksrc

int CXmlMessageBlockSrc::ExecBegin(CXmlContext* context) {
  // The source is checked before the element begins, so a name that leads to no message block
  // stops it at this step. An empty message block passes.
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeBase* value = nullptr;
  if (m_src.empty() || context->GetDataType(m_src, &value) != CYM_OK) {
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  if (!AsMessageBlock(value)) return CYM_ERROR_FAILURE;
  return SetXIatBegin(context);
}

// Looks the variable up anew on each call instead of keeping a pointer from ExecBegin, so a chain
// replaced in between is seen. Null stands for a missing context, name or variable, a wrong kind,
// or a block without a chain. The chain stays with the variable, so callers must not delete it or
// use it after the variable's content is destroyed.
CYMMessageBlock* CXmlMessageBlockSrc::GetSrc(CXmlContext* context) const {
  CDataTypeBase* value = nullptr;
  if (!context || m_src.empty() || context->GetDataType(m_src, &value) != CYM_OK) return nullptr;
  CDataTypeMessageBlock* block = AsMessageBlock(value);
  return block ? block->getMessageBlock() : nullptr;
}

}  // namespace markvm
