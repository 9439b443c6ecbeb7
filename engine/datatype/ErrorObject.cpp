#include "markvm/ErrorObject.h"

namespace markvm {

namespace {

struct ErrorText {
  uint32_t code;
  const char* text;
};

const ErrorText kCodes[] = {
    {0, "OK"},
    {1, "Failure"},
    {2, "StreamTo Error"},
    {3, "StreamFrom Error"},
    {5, "db read Error"},
    {4, "db write Error"},
};

}  // namespace

CErrorObject* CErrorObject::Instance() { return CYMSingletonT<CErrorObject>::Instance(); }

// Looked up by the code column, so 4 reads "db write Error" and 5 "db read Error".
CYMString CErrorObject::GetErrorMessage(uint32_t code) const {
  for (const ErrorText& row : kCodes) {
    if (row.code == code) return CYMString(row.text);
  }
  return CYMString("can not find the error");
}

}  // namespace markvm
