// Value access (IXmlValueAccess) answered by another object's: each
// operation goes to what ValueTarget() gives at the call, and fails with
// CYM_ERROR_FAILURE when it gives nothing.
#pragma once

#include <utility>

#include "markvm/IXmlValueAccess.h"

namespace markvm {

// Mixin that turns its Base into a front for another object's value access. An override only names
// its interface member and passes its arguments on; To does the work, asking ValueTarget for the
// object and calling that member on it. No target is stored here, so a subclass may answer
// ValueTarget differently from one call to the next. Base must declare these functions virtual
// with matching signatures, or the override specifiers stop the build.
template <class Base>
class CXmlValueAccessForward : public Base {
 public:
  int SetValueUChar(const CYMString& n, unsigned char v) override { return To(&I::SetValueUChar, n, v); }
  int SetValueShort(const CYMString& n, short v) override { return To(&I::SetValueShort, n, v); }
  int SetValueUShort(const CYMString& n, unsigned short v) override { return To(&I::SetValueUShort, n, v); }
  int SetValueInt(const CYMString& n, int v) override { return To(&I::SetValueInt, n, v); }
  int SetValueUInt(const CYMString& n, unsigned int v) override { return To(&I::SetValueUInt, n, v); }
  int SetValueLong(const CYMString& n, long v) override { return To(&I::SetValueLong, n, v); }
  int SetValueULong(const CYMString& n, unsigned long v) override { return To(&I::SetValueULong, n, v); }
  int SetValueLongLong(const CYMString& n, long long v) override { return To(&I::SetValueLongLong, n, v); }
  int SetValueULongLong(const CYMString& n, unsigned long long v) override {
    return To(&I::SetValueULongLong, n, v);
  }
  int SetValueFloat(const CYMString& n, float v) override { return To(&I::SetValueFloat, n, v); }
  int SetValueDouble(const CYMString& n, double v) override { return To(&I::SetValueDouble, n, v); }
  int SetValueBool(const CYMString& n, bool v) override { return To(&I::SetValueBool, n, v); }
  int SetValueString(const CYMString& n, const CYMString& v) override { return To(&I::SetValueString, n, v); }
  // The pointer and the length travel as given; nothing is copied here, so the data must stay
  // valid for as long as the target needs it.
  int SetValueBytes(const CYMString& n, const char* d, unsigned long l) override {
    return To(&I::SetValueBytes, n, d, l);
  }
  int SetValueMessageBlock(const CYMString& n, const char* d, unsigned long l) override {
    return To(&I::SetValueMessageBlock, n, d, l);
  }
  // The raw object pointer is passed on without touching its reference count, so ownership is
  // whatever the target makes of it.
  int SetValuePython(const CYMString& n, _object* o) override { return To(&I::SetValuePython, n, o); }
  // The getters pass the caller's own variable by reference. Without a target nothing is written
  // to it, so check the result before using the value.
  int GetValueUChar(const CYMString& n, unsigned char& o) override { return To(&I::GetValueUChar, n, o); }
  int GetValueShort(const CYMString& n, short& o) override { return To(&I::GetValueShort, n, o); }
  int GetValueUShort(const CYMString& n, unsigned short& o) override { return To(&I::GetValueUShort, n, o); }
  int GetValueInt(const CYMString& n, int& o) override { return To(&I::GetValueInt, n, o); }
  int GetValueUInt(const CYMString& n, unsigned int& o) override { return To(&I::GetValueUInt, n, o); }
  int GetValueLong(const CYMString& n, long& o) override { return To(&I::GetValueLong, n, o); }
  int GetValueULong(const CYMString& n, unsigned long& o) override { return To(&I::GetValueULong, n, o); }
  int GetValueLongLong(const CYMString& n, long long& o) override { return To(&I::GetValueLongLong, n, o); }
  int GetValueULongLong(const CYMString& n, unsigned long long& o) override {
    return To(&I::GetValueULongLong, n, o);
  }
  int GetValueFloat(const CYMString& n, float& o) override { return To(&I::GetValueFloat, n, o); }
  int GetValueDouble(const CYMString& n, double& o) override { return To(&I::GetValueDouble, n, o); }
  int GetValueBool(const CYMString& n, bool& o) override { return To(&I::GetValueBool, n, o); }
  int GetValueString(const CYMString& n, CYMString& o) override { return To(&I::GetValueString, n, o); }
  // Both outputs are references that the target fills in directly. This layer neither allocates
  // nor frees the buffer.
  int GetValueStringFromBytes(const CYMString& n, char*& d, unsigned long& l) override {
    return To(&I::GetValueStringFromBytes, n, d, l);
  }
  int GetValueBytesFromString(const CYMString& n, CYMString& o) override {
    return To(&I::GetValueBytesFromString, n, o);
  }
  int GetValueBytes(const CYMString& n, char*& d, unsigned long& l) override { return To(&I::GetValueBytes, n, d, l); }
  int GetValueBytesFromMessageBlock(const CYMString& n, CYMMessageBlock*& o) override {
    return To(&I::GetValueBytesFromMessageBlock, n, o);
  }
  int GetValueChar(const CYMString& n, char& o) override { return To(&I::GetValueChar, n, o); }
  int GetValueOneStr(const CYMString& n, int& o) override { return To(&I::GetValueOneStr, n, o); }
  int GetValuePython(const CYMString& n, _object*& o) override { return To(&I::GetValuePython, n, o); }
  // Logging follows the same path as the values: without a target the text is dropped and the
  // failure code is the only sign of it.
  int Log(const CYMString& text, int level) override { return To(&I::Log, text, level); }

 protected:
  // Where the operations go now; null makes them fail.
  virtual IXmlValueAccess* ValueTarget() = 0;

 private:
  using I = IXmlValueAccess;
  // The overrides pass named parameters, so Args deduces to lvalue references and an output
  // argument still refers to the caller's variable. Method is deduced from the member pointer, so
  // a member that is overloaded in the interface would need a cast at the call.
  template <class Method, class... Args>
  int To(Method method, Args&&... args) {
    // Asked once and kept, so the null check and the call use the same pointer even if ValueTarget
    // would answer differently a second time.
    IXmlValueAccess* target = ValueTarget();
    // A call through a pointer to a virtual member runs the target's own override. ValueTarget
    // must therefore not return this same object, or the call would come back here without end.
    return target ? (target->*method)(std::forward<Args>(args)...) : CYM_ERROR_FAILURE;
  }
};

}  // namespace markvm
