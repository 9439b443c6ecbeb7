// The statements over message-block and bytes variables: writing values
// into a chain and reading them back, moving bytes between chains and
// between a chain and a bytes buffer, splitting, duplicating, flattening
// and measuring chains, moving their positions, and "messageblocksrc",
// which names the chain a remote call sends. Every statement but
// "messageblocksrc" is a leaf that does its whole work in its begin step;
// a failure is traced with the statement's error line and ends the flow.
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

// Up to three attribute texts, kept unevaluated. Which attribute fills
// which text is the statement's own (see the setters of each class).
class CXmlBinaryStatement : public CXmlLeafStatement {
 public:
  const CYMString& get_name() const { return m_name; }
  void set_name(const CYMString& text) { m_name = text; }
  const CYMString& get_value() const { return m_value; }
  void set_value(const CYMString& text) { m_value = text; }
  const CYMString& get_output() const { return m_output; }
  void set_output(const CYMString& text) { m_output = text; }
  bool operator==(const CXmlBinaryStatement& other) const {
    return m_name == other.m_name && m_value == other.m_value && m_output == other.m_output;
  }

  // The heading, the first text and, for some statements, the second.
  void Dump(unsigned indent, std::ostream& os) const override;

 protected:
  // The heading Dump writes, or null for a statement that dumps nothing.
  virtual const char* DumpHeading() const { return nullptr; }
  virtual bool DumpsValue() const { return false; }

  CYMString m_name;
  CYMString m_value;
  CYMString m_output;
};

#define MARKVM_BINARY_STATEMENT(cls, type, name, errorLine, heading, dumpsValue, setters) \
  class cls : public CXmlBinaryStatement {                                                \
   public:                                                                                \
    MARKVM_ELEMENT_KIND(type, name)                                                       \
   public:                                                                                \
    int Execute(CXmlContext* context) override;                                           \
    setters                                                                               \
                                                                                          \
   protected:                                                                             \
    const char* ErrorLine() const override { return errorLine; }                          \
    const char* DumpHeading() const override { return heading; }                          \
    bool DumpsValue() const override { return dumpsValue; }                               \
  };

#define MARKVM_SETTER(setter, field) \
  void setter(const CYMString& text) { field = text; }

MARKVM_BINARY_STATEMENT(CXmlStreamTo, ELEM_STREAMTO, "streamto", "streamto element exec error",
                        "Begin Dump CXmlStreamTo:  ", false, MARKVM_SETTER(set_to, m_value))
MARKVM_BINARY_STATEMENT(CXmlStreamFrom, ELEM_STREAMFROM, "streamfrom", "streamfrom element exec error",
                        "Begin Dump CXmlStreamFrom:  ", false, MARKVM_SETTER(set_from, m_value))
MARKVM_BINARY_STATEMENT(CXmlWrite, ELEM_WRITE, "write", "write element exec error", "Begin Dump CXmlWrite:  ",
                        false, MARKVM_SETTER(set_to, m_value))
MARKVM_BINARY_STATEMENT(CXmlRead, ELEM_READ, "read", "read element exec error", "Begin Dump CXmlRead:  ", false,
                        MARKVM_SETTER(set_from, m_value))
MARKVM_BINARY_STATEMENT(CXmlDestroyChained, ELEM_DESTROYCHAINED, "destroychained",
                        "destroychained element exec error", "Begin Dump CXmlDestroyChained:  ", false, )
MARKVM_BINARY_STATEMENT(CXmlDisjoint, ELEM_DISJOINT, "disjoint", "disjoint element exec error",
                        "Begin Dump CXmlDisjoint:  ", true, )
MARKVM_BINARY_STATEMENT(CXmlDuplicateChained, ELEM_DUPLICATECHAINED, "duplicatechained",
                        "duplicatechained element exec error", "Begin Dump CXmlDuplicateChained:  ", true, )
MARKVM_BINARY_STATEMENT(CXmlFlattenChained, ELEM_FLATTENCHAINED, "flattenchained",
                        "flattenchained element exec error", "Begin Dump CXmlFlattenChained:  ", true, )
MARKVM_BINARY_STATEMENT(CXmlGetChainedCapacity, ELEM_GETCHAINEDCAPACITY, "getchainedcapacity",
                        "getchainedcapacity element exec error", "Begin Dump CXmlGetChainedCapacity:  ", true, )
MARKVM_BINARY_STATEMENT(CXmlGetChainedLength, ELEM_GETCHAINEDLENGTH, "getchainedlength",
                        "getchainedlength element exec error", nullptr, false, )
MARKVM_BINARY_STATEMENT(CXmlGetChainedSpace, ELEM_GETCHAINEDSPACE, "getchainedspace",
                        "getchainedspace element exec error", nullptr, false, )
MARKVM_BINARY_STATEMENT(CXmlReclaimGarbage, ELEM_RECLAIMGARBAGE, "reclaimgarbage",
                        "reclaimgarbage element exec error", nullptr, false, )
MARKVM_BINARY_STATEMENT(CXmlRewindChained, ELEM_REWINDCHAINED, "rewindchained", "rewindchained element exec error",
                        nullptr, false, )
MARKVM_BINARY_STATEMENT(CXmlString2MB, ELEM_STRING2MB, "string2messageblock",
                        "string2messageblock element exec error", nullptr, false, )
MARKVM_BINARY_STATEMENT(CXmlAdvanceChainedWritePtr, ELEM_ADVANCECHAINEDWRITEPTR, "advancechainedwriteptr",
                        "advancechainedwriteptr element exec error", "Begin Dump CXmlAdvanceChainedWritePtr:  ", true, )
MARKVM_BINARY_STATEMENT(CXmlAdvanceChainedReadPtr, ELEM_ADVANCECHAINEDREADPTR, "advancechainedreadptr",
                        "advancechainedreadptr element exec error", "Begin Dump CXmlAdvanceChainedReadPtr:  ", true, )

// The byte-buffer statements.
MARKVM_BINARY_STATEMENT(CXmlByteZero, ELEM_BYTEZERO, "bytezero", "bytezero exec begin error", nullptr, false, )
MARKVM_BINARY_STATEMENT(CXmlBytecpy, ELEM_BYTECPY, "bytecpy", "bytecpy element exec error", nullptr, false,
                        MARKVM_SETTER(set_dst, m_name) MARKVM_SETTER(set_src, m_value)
                            MARKVM_SETTER(set_length, m_output))
MARKVM_BINARY_STATEMENT(CXmlByteReadFromMsgBlk, ELEM_BYTEREAD, "byteread", "byteread element exec error", nullptr,
                        false,
                        MARKVM_SETTER(set_bytes, m_name) MARKVM_SETTER(set_msgblk, m_value)
                            MARKVM_SETTER(set_length, m_output))
MARKVM_BINARY_STATEMENT(CXmlByteWriteToMsgBlk, ELEM_BYTEWRITE, "bytewrite", "bytewrite element exec error",
                        nullptr, false,
                        MARKVM_SETTER(set_bytes, m_name) MARKVM_SETTER(set_msgblk, m_value)
                            MARKVM_SETTER(set_length, m_output))
MARKVM_BINARY_STATEMENT(CXmlStreamToByte, ELEM_STREAMTOBYTE, "streamtobytes", "streamtobyte element exec error",
                        "Begin Dump CXmlStreamToByte:  ", true, MARKVM_SETTER(set_index, m_output))
MARKVM_BINARY_STATEMENT(CXmlStreamFromByte, ELEM_STREAMFROMBYTE, "streamfrombytes",
                        "streamfrombyte element exec error", "Begin Dump CXmlStreamFromByte:  ", true,
                        MARKVM_SETTER(set_index, m_output))

#undef MARKVM_SETTER
#undef MARKVM_BINARY_STATEMENT

// "messageblocksrc": records the chain of its message-block variable for
// the remote call it stands under; its children run after it.
class CXmlMessageBlockSrc : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_MESSAGEBLOCKSRC, "messageblocksrc")
 public:
  const CYMString& get_src() const { return m_src; }
  void set_src(const CYMString& src) { m_src = src; }
  // The chain that the variable named by "src" holds now in `context`
  // (the variable's, not the element's); null when the name finds no
  // message block or it holds no chain. Looked up on each call: the
  // element is shared by every run of the page and keeps no chain.
  CYMMessageBlock* GetSrc(CXmlContext* context) const;
  bool operator==(const CXmlMessageBlockSrc& other) const { return m_src == other.m_src; }

  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  int ExecBegin(CXmlContext* context) override;

 private:
  CYMString m_src;
};

}  // namespace markvm
