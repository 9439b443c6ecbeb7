// The tag table: every core tag of moxlang with its start handler, the type
// id of the element it makes and its character handler. Every tag's end
// handler records the end tag's line.
//
// The character handler of "script" appends to the script body; those of
// "applicationdata", "log", "python", the bodies ("jsonbody", "xmlbody",
// "soapbody", "httpcontent") keep the text as the element's text content,
// which is what the element works on.
#include "xmlparser/XmlElementSink.h"

#include "markvm/XmlElementExt.h"

namespace markvm {

// Fills the parser's dispatch tables, so that a tag name met in a page leads to the handlers for
// its start, its text and its end. One static table holds a row for each core tag, and three
// passes over it feed the start, character and end registrations, the first of them also listing
// the tag names. The handler maps and the name list are members of the sink and are emptied first,
// so a repeated call builds them anew instead of adding to them. The extensions, where the sink
// has any, are initialised last, when the core tags are already in place.
void CXmlElementSinkImpl::InitStr2PtrMap() {
  // The short name keeps each table row on one line; every handler named below is a member of this
  // same class.
  typedef CXmlElementSinkImpl S;
  // One row of the table. The rows are brace lists filled by position, so the order of these
  // fields must match the order of the values in every row. A field left off the end of a row
  // would still compile and be null or empty, so a new row has to name all four.
  struct SRow {
    // The name exactly as it is registered, in lower case in every row. It is the key handed to
    // all three registrations and to the list of core tags, which keeps the four in step. It
    // points to a string literal, so it stays valid for the whole run.
    const char* tag;
    // Many rows share a handler: the data types and their iterators go through onStartDeclaration,
    // container operations such as "insert" and "size" through onStartContainerStatement, and
    // stream, byte and message block operations such as "read" and "bytecpy" through
    // onStartBinaryStatement. A new tag of one of these kinds can reuse the handler with a type id
    // of its own.
    StartHandler start;
    // For rows with a shared start handler this is what tells them apart: "insert" and "remove"
    // differ only in their tag and this id. The id need not be unique, as "longmap", "stringlong"
    // and "hashmap" all give ELEM_HASHMAP. Nor does it always follow the tag's spelling: "include"
    // gives ELEM_LOAD, "timer" ELEM_TIME and "messageblock2string" ELEM_FLATTENCHAINED, so look an
    // id up here instead of deriving it from the tag.
    ELEM_TYPE type;
    // Chosen by what the element does with its text. Seven rows use onCharContent and "script"
    // alone uses onCharScript; the other 134 use onCharLine. A new element that works on its own
    // text needs one of the first two.
    CharHandler character;
  };
  // Static and constant, so the rows are set up once and shared by every sink, while the maps
  // filled from them belong to each sink. The order of the rows is also the order of the names in
  // m_coreTags.
  static const SRow kTags[] = {
    {"application", &S::onStartApplication, ELEM_APPLICATION, &S::onCharLine},
    {"applicationdata", &S::onStartApplicationData, ELEM_APPLICATIONDATA, &S::onCharContent},
    {"else", &S::onStartElse, ELEM_ELSE, &S::onCharLine},
    {"elseif", &S::onStartElseIf, ELEM_ELSEIF, &S::onCharLine},
    {"end", &S::onStartEnd, ELEM_END, &S::onCharLine},
    {"events", &S::onStartEvents, ELEM_EVENTS, &S::onCharLine},
    {"exit", &S::onStartExit, ELEM_EXIT, &S::onCharLine},
    {"return", &S::onStartReturn, ELEM_RETURN, &S::onCharLine},
    {"for", &S::onStartFor, ELEM_FOR, &S::onCharLine},
    {"while", &S::onStartWhile, ELEM_WHILE, &S::onCharLine},
    {"forward", &S::onStartForward, ELEM_FORWARD, &S::onCharLine},
    {"function", &S::onStartFunction, ELEM_FUNCTION, &S::onCharLine},
    {"goto", &S::onStartGoto, ELEM_GOTO, &S::onCharLine},
    {"if", &S::onStartIf, ELEM_IF, &S::onCharLine},
    {"then", &S::onStartThen, ELEM_THEN, &S::onCharLine},
    {"include", &S::onStartLoad, ELEM_LOAD, &S::onCharLine},
    {"log", &S::onStartLog, ELEM_LOG, &S::onCharContent},
    {"createbundle", &S::onStartCreateBundle, ELEM_CREATEBUNDLE, &S::onCharLine},
    {"onevent", &S::onStartOnEvent, ELEM_ONEVENT, &S::onCharLine},
    {"raise", &S::onStartRaise, ELEM_RAISE, &S::onCharLine},
    {"script", &S::onStartScript, ELEM_SCRIPT, &S::onCharScript},
    {"python", &S::onStartPython, ELEM_PYTHON, &S::onCharContent},  // script body
    {"set", &S::onStartSet, ELEM_SET, &S::onCharLine},
    {"wait", &S::onStartWait, ELEM_WAIT, &S::onCharLine},
    {"moxlang", &S::onStartRoot, ELEM_ROOT, &S::onCharLine},
    {"label", &S::onStartLabel, ELEM_LABEL, &S::onCharLine},
    {"parameters", &S::onStartParameters, ELEM_PARAMETERS, &S::onCharLine},
    {"jsonbody", &S::onStartJsonBody, ELEM_JSONBODY, &S::onCharContent},  // source text
    {"jsonsrc", &S::onStartJsonSrc, ELEM_JSONSRC, &S::onCharLine},
    {"xmlbody", &S::onStartXmlBody, ELEM_XMLBODY, &S::onCharContent},  // source text
    {"soapbody", &S::onStartSoapBody, ELEM_SOAPBODY, &S::onCharContent},  // source text
    {"xmlsrc", &S::onStartXmlSrc, ELEM_XMLSRC, &S::onCharLine},
    {"html", &S::onStartHtml, ELEM_HTML, &S::onCharLine},
    {"pythonfile", &S::onStartPythonFile, ELEM_PYTHONFILE, &S::onCharLine},
    {"define", &S::onStartDefine, ELEM_DEFINE, &S::onCharLine},
    {"localcall", &S::onStartLocalCall, ELEM_LOCALCALL, &S::onCharLine},
    {"remotecall", &S::onStartRemoteCall, ELEM_REMOTECALL, &S::onCharLine},
    {"remoteeventcall", &S::onStartRemoteEventCall, ELEM_REMOTEEVENTCALL, &S::onCharLine},
    {"httpcontent", &S::onStartHttpContent, ELEM_HTTPCONTENT, &S::onCharContent},
    {"evaluatescript", &S::onStartEvaluateScript, ELEM_EVALUATESCRIPT, &S::onCharLine},
    {"reference", &S::onStartReference, ELEM_REFERENCE, &S::onCharLine},
    {"destroybundle", &S::onStartDestroyBundle, ELEM_DESTROYBUNDLE, &S::onCharLine},
    {"insert", &S::onStartContainerStatement, ELEM_INSERT, &S::onCharLine},
    {"remove", &S::onStartContainerStatement, ELEM_REMOVE, &S::onCharLine},
    {"lookup", &S::onStartContainerStatement, ELEM_LOOKUP, &S::onCharLine},
    {"clear", &S::onStartContainerStatement, ELEM_CLEAR, &S::onCharLine},
    {"timer", &S::onStartTimer, ELEM_TIME, &S::onCharLine},
    {"class", &S::onStartClass, ELEM_CLASS, &S::onCharLine},
    {"logconfig", &S::onStartLogConfig, ELEM_LOGCONFIG, &S::onCharLine},
    {"private", &S::onStartPrivate, ELEM_PRIVATE, &S::onCharLine},
    {"public", &S::onStartPublic, ELEM_PUBLIC, &S::onCharLine},
    {"new", &S::onStartNew, ELEM_NEW, &S::onCharLine},
    {"protected", &S::onStartProtected, ELEM_PROTECTED, &S::onCharLine},
    {"delete", &S::onStartDelete, ELEM_DELETE, &S::onCharLine},
    {"streamfrom", &S::onStartBinaryStatement, ELEM_STREAMFROM, &S::onCharLine},
    {"streamto", &S::onStartBinaryStatement, ELEM_STREAMTO, &S::onCharLine},
    {"messageblocksrc", &S::onStartMessageBlockSrc, ELEM_MESSAGEBLOCKSRC, &S::onCharLine},
    {"read", &S::onStartBinaryStatement, ELEM_READ, &S::onCharLine},
    {"write", &S::onStartBinaryStatement, ELEM_WRITE, &S::onCharLine},
    {"operator", &S::onStartOperator, ELEM_OPERATOR, &S::onCharLine},
    {"activebundle", &S::onStartActiveBundle, ELEM_ACTIVEBUNDLE, &S::onCharLine},
    {"deactivebundle", &S::onStartDeactiveBundle, ELEM_DEACTIVEBUNDLE, &S::onCharLine},
    {"popfront", &S::onStartContainerStatement, ELEM_POPFRONT, &S::onCharLine},
    {"pushback", &S::onStartContainerStatement, ELEM_PUSHBACK, &S::onCharLine},
    {"assert", &S::onStartAssert, ELEM_ASSERT, &S::onCharLine},
    {"continue", &S::onStartContinue, ELEM_CONTINUE, &S::onCharLine},
    {"break", &S::onStartBreak, ELEM_BREAK, &S::onCharLine},
    {"switch", &S::onStartSwitch, ELEM_SWITCH, &S::onCharLine},
    {"case", &S::onStartCase, ELEM_CASE, &S::onCharLine},
    {"default", &S::onStartDefault, ELEM_DEFAULT, &S::onCharLine},
    {"int8", &S::onStartDeclaration, ELEM_INT8, &S::onCharLine},
    {"int16", &S::onStartDeclaration, ELEM_INT16, &S::onCharLine},
    {"int32", &S::onStartDeclaration, ELEM_INT32, &S::onCharLine},
    {"int64", &S::onStartDeclaration, ELEM_INT64, &S::onCharLine},
    {"uint8", &S::onStartDeclaration, ELEM_UINT8, &S::onCharLine},
    {"uint16", &S::onStartDeclaration, ELEM_UINT16, &S::onCharLine},
    {"uint32", &S::onStartDeclaration, ELEM_UINT32, &S::onCharLine},
    {"uint64", &S::onStartDeclaration, ELEM_UINT64, &S::onCharLine},
    {"string", &S::onStartDeclaration, ELEM_STRING, &S::onCharLine},
    {"double", &S::onStartDeclaration, ELEM_DOUBLE, &S::onCharLine},
    {"boolean", &S::onStartDeclaration, ELEM_BOOLEAN, &S::onCharLine},
    {"bytes", &S::onStartDeclaration, ELEM_BYTES, &S::onCharLine},
    {"object", &S::onStartDeclaration, ELEM_DATATYPE_OBJECT, &S::onCharLine},
    {"messageblock", &S::onStartDeclaration, ELEM_MESSAGEBLOCK, &S::onCharLine},
    {"pair", &S::onStartDeclaration, ELEM_PAIR, &S::onCharLine},
    {"params", &S::onStartDeclaration, ELEM_PARAMS, &S::onCharLine},
    {"hashmap", &S::onStartDeclaration, ELEM_HASHMAP, &S::onCharLine},
    {"list", &S::onStartDeclaration, ELEM_LIST, &S::onCharLine},
    {"vector", &S::onStartDeclaration, ELEM_VECTOR, &S::onCharLine},
    {"hashmap-iterator", &S::onStartDeclaration, ELEM_HASHMAP_ITERATOR, &S::onCharLine},
    {"list-iterator", &S::onStartDeclaration, ELEM_LIST_ITERATOR, &S::onCharLine},
    {"vector-iterator", &S::onStartDeclaration, ELEM_VECTOR_ITERATOR, &S::onCharLine},
    {"long", &S::onStartDeclaration, ELEM_LONG, &S::onCharLine},
    {"append", &S::onStartContainerStatement, ELEM_APPEND, &S::onCharLine},
    {"destroychained", &S::onStartBinaryStatement, ELEM_DESTROYCHAINED, &S::onCharLine},
    {"disjoint", &S::onStartBinaryStatement, ELEM_DISJOINT, &S::onCharLine},
    {"duplicatechained", &S::onStartBinaryStatement, ELEM_DUPLICATECHAINED, &S::onCharLine},
    {"messageblock2string", &S::onStartBinaryStatement, ELEM_FLATTENCHAINED, &S::onCharLine},
    {"getchainedcapacity", &S::onStartBinaryStatement, ELEM_GETCHAINEDCAPACITY, &S::onCharLine},
    {"getchainedlength", &S::onStartBinaryStatement, ELEM_GETCHAINEDLENGTH, &S::onCharLine},
    {"getchainedspace", &S::onStartBinaryStatement, ELEM_GETCHAINEDSPACE, &S::onCharLine},
    {"reclaimgarbage", &S::onStartBinaryStatement, ELEM_RECLAIMGARBAGE, &S::onCharLine},
    {"rewindchained", &S::onStartBinaryStatement, ELEM_REWINDCHAINED, &S::onCharLine},
    {"string2messageblock", &S::onStartBinaryStatement, ELEM_STRING2MB, &S::onCharLine},
    {"advancereadptr", &S::onStartBinaryStatement, ELEM_ADVANCECHAINEDREADPTR, &S::onCharLine},
    {"advancewriteptr", &S::onStartBinaryStatement, ELEM_ADVANCECHAINEDWRITEPTR, &S::onCharLine},
    {"array", &S::onStartDeclaration, ELEM_ARRAY, &S::onCharLine},
    {"array-iterator", &S::onStartDeclaration, ELEM_ARRAY_ITERATOR, &S::onCharLine},
    {"pointer", &S::onStartDeclaration, ELEM_POINTER, &S::onCharLine},
    {"pyvariable", &S::onStartDeclaration, ELEM_PYVARIABLE, &S::onCharLine},
    {"bytecpy", &S::onStartBinaryStatement, ELEM_BYTECPY, &S::onCharLine},
    {"bytezero", &S::onStartBinaryStatement, ELEM_BYTEZERO, &S::onCharLine},
    {"bytewrite", &S::onStartBinaryStatement, ELEM_BYTEWRITE, &S::onCharLine},
    {"byteread", &S::onStartBinaryStatement, ELEM_BYTEREAD, &S::onCharLine},
    {"streamfrombyte", &S::onStartBinaryStatement, ELEM_STREAMFROMBYTE, &S::onCharLine},
    {"streamtobyte", &S::onStartBinaryStatement, ELEM_STREAMTOBYTE, &S::onCharLine},
    {"update", &S::onStartContainerStatement, ELEM_UPDATE, &S::onCharLine},
    {"longmap", &S::onStartDeclaration, ELEM_HASHMAP, &S::onCharLine},
    {"longmap-iterator", &S::onStartDeclaration, ELEM_HASHMAP_ITERATOR, &S::onCharLine},
    {"stringmap", &S::onStartDeclaration, ELEM_HASHMAP, &S::onCharLine},
    {"stringmap-iterator", &S::onStartDeclaration, ELEM_HASHMAP_ITERATOR, &S::onCharLine},
    {"stringstring", &S::onStartDeclaration, ELEM_HASHMAP, &S::onCharLine},
    {"stringstring-iterator", &S::onStartDeclaration, ELEM_HASHMAP_ITERATOR, &S::onCharLine},
    {"longstring", &S::onStartDeclaration, ELEM_HASHMAP, &S::onCharLine},
    {"longstring-iterator", &S::onStartDeclaration, ELEM_HASHMAP_ITERATOR, &S::onCharLine},
    {"longlong", &S::onStartDeclaration, ELEM_HASHMAP, &S::onCharLine},
    {"longlong-iterator", &S::onStartDeclaration, ELEM_HASHMAP_ITERATOR, &S::onCharLine},
    {"stringlong", &S::onStartDeclaration, ELEM_HASHMAP, &S::onCharLine},
    {"stringlong-iterator", &S::onStartDeclaration, ELEM_HASHMAP_ITERATOR, &S::onCharLine},
    {"stack", &S::onStartDeclaration, ELEM_STACK, &S::onCharLine},
    {"queue", &S::onStartDeclaration, ELEM_QUEUE, &S::onCharLine},
    {"front", &S::onStartContainerStatement, ELEM_FRONT, &S::onCharLine},
    {"back", &S::onStartContainerStatement, ELEM_BACK, &S::onCharLine},
    {"top", &S::onStartContainerStatement, ELEM_TOP, &S::onCharLine},
    {"pop", &S::onStartContainerStatement, ELEM_POP, &S::onCharLine},
    {"push", &S::onStartContainerStatement, ELEM_PUSH, &S::onCharLine},
    {"size", &S::onStartContainerStatement, ELEM_SIZE, &S::onCharLine},
    {"empty", &S::onStartContainerStatement, ELEM_EMPTY, &S::onCharLine},
    {"erase", &S::onStartContainerStatement, ELEM_ERASE, &S::onCharLine},
    {"readdir", &S::onStartReadDir, ELEM_READDIR, &S::onCharLine},
    {"file", &S::onStartFile, ELEM_FILE, &S::onCharLine},
    {"variable", &S::onStartDeclaration, ELEM_VARIABLE, &S::onCharLine},
  };
  // The array's size divided by the size of one row gives the number of rows at compile time.
  // Adding a row makes it 143 and stops the build until the number here is changed too, so a row
  // cannot be lost or added unnoticed. Only the count is checked: renaming a tag or changing its
  // handler passes.
  static_assert(sizeof(kTags) / sizeof(kTags[0]) == 142, "moxlang has 142 core tags");

  // Clearing has to come before the passes below and before the extensions' Init, since it would
  // wipe whatever had been registered by then.
  m_startHandlers.clear();
  m_endHandlers.clear();
  m_charHandlers.clear();
  // This list grows by appending, so without the clear a second call would leave 284 names, each
  // core tag twice.
  m_coreTags.clear();
  for (const SRow& row : kTags) {
    // The type id is passed along with the start handler only; the character and end registrations
    // take just the tag and a handler.
    AddStartHandler(row.tag, row.start, row.type);
    // Names are added only from this table and before the extensions' Init, so at this point the
    // list holds core tags alone.
    m_coreTags.emplace_back(row.tag);
  }
  // Goes over the same rows as the start handlers, so no core tag can have one registration
  // without the other.
  for (const SRow& row : kTags) AddCharHandler(row.tag, row.character);
  // The end handler is the same for every row, which is why the row has no field for it. A core
  // tag that needed its own end handling would need a new field here.
  for (const SRow& row : kTags) AddEndHandler(row.tag, &S::onEndLine);
  // A sink without extensions is valid and then knows the core tags only. This stays the last
  // step, so that Init finds the core tables complete and nothing clears them afterwards.
  if (m_extensions) m_extensions->Init();
}

}  // namespace markvm
