// Error records of the execution context and the process-wide error code.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

// One error: a code and its message.
class CErrorHandler {
 public:
  CErrorHandler() = default;
  CErrorHandler(int64_t code, const CYMString& message) : m_code(code), m_message(message) {}

  int GetErrorCode(int64_t& out) const { out = m_code; return CYM_OK; }
  int SetErrorCode(int64_t code) { m_code = code; return CYM_OK; }
  int GetErrorMessage(CYMString& out) const { out = m_message; return CYM_OK; }
  int SetErrorMessage(const CYMString& message) { m_message = message; return CYM_OK; }

 private:
  int64_t m_code = 0;
  CYMString m_message;
};

// One error code for the whole process, with a fixed table of texts. Not
// locked: it holds a single code.
class CErrorObject {
 public:
  static CErrorObject* Instance();

  void SetErrorCode(uint32_t code) { m_code = code; }
  uint32_t GetErrorCode() const { return m_code; }
  // The text of the code; "can not find the error" for a code not in the table.
  CYMString GetErrorMessage(uint32_t code) const;

 private:
  friend class CYMSingletonT<CErrorObject>;
  CErrorObject() = default;
  ~CErrorObject() = default;

  uint32_t m_code = 0;
};

}  // namespace markvm
