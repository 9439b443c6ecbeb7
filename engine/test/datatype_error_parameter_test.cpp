/*
 * Checks the process-wide error code and its messages, the handler that carries a code with a
 * text, and the parameters of a call with the list that orders them. The error object is shared
 * state, so its tests depend on what ran earlier in the process. Parameters and lists hold plain
 * pointers, and the tests pin down that copying or destroying them leaves the objects pointed to
 * alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "markvm/ErrorObject.h"
#include "markvm/Parameter.h"

using namespace markvm;

// Codes 0 to 5 have texts of their own. Code 6 is the first one past the table and gets the
// fallback, as does CYM_ERROR_FAILURE, which is therefore not the same as code 1.
TEST(ErrorObject, MessagesByCode) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {1, "Failure"},
      {2, "StreamTo Error"},
      {3, "StreamFrom Error"},
      {4, "db write Error"},
      {5, "db read Error"},
      {6, "can not find the error"},
      {CYM_ERROR_FAILURE, "can not find the error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, CErrorObject::Instance()->GetErrorMessage(c.code)) << c.code;
}

TEST(ErrorObject, OneCodeForTheProcess) {
  // Holds only while nothing earlier in the process has set a code. The test itself leaves 3
  // behind.
  EXPECT_EQ(0u, CErrorObject::Instance()->GetErrorCode());
  CErrorObject::Instance()->SetErrorCode(3);
  // Another thread reaches the same object and sees the code.
  CErrorObject* there = nullptr;
  // Starts at 0 so that the 3 checked below can only come from the thread. The join makes its
  // writes visible before they are read.
  uint32_t seen = 0;
  std::thread([&] {
    there = CErrorObject::Instance();
    seen = there->GetErrorCode();
  }).join();
  EXPECT_EQ(CErrorObject::Instance(), there);
  EXPECT_EQ(3u, seen);
}

TEST(ErrorHandler, DefaultAndSet) {
  CErrorHandler handler;
  // Both outputs start with other values, so the default handler has to overwrite them with 0 and
  // the empty text.
  int64_t code = 7;
  CYMString message = "x";
  EXPECT_EQ(CYM_OK, handler.GetErrorCode(code));
  EXPECT_EQ(CYM_OK, handler.GetErrorMessage(message));
  EXPECT_EQ(0, code);
  EXPECT_EQ("", message);

  // The code lies below the 32-bit range, so cutting it to 32 bits anywhere on the way would
  // change it.
  CErrorHandler set(-5000000000LL, "bad step");
  set.GetErrorCode(code);
  set.GetErrorMessage(message);
  EXPECT_EQ(-5000000000LL, code);
  EXPECT_EQ("bad step", message);
}

TEST(Parameter, CopySharesTheBoundValues) {
  // These addresses point to no object. They serve only for comparison, so copying, assigning and
  // destroying a parameter must never follow them.
  auto* in = reinterpret_cast<CDataTypeBase*>(0x10);
  auto* out = reinterpret_cast<CDataTypeBase*>(0x20);
  CParameter p("a", "x+1", "y");
  EXPECT_FALSE(p.GetReference());
  EXPECT_EQ(nullptr, p.GetInValue());
  p.SetReference(true);
  p.SetInValue(in);
  p.SetOutValue(out);

  CParameter copy(p);
  CParameter assigned;
  assigned = p;
  for (const CParameter* q : {&copy, &assigned}) {
    EXPECT_EQ("a", q->GetName());
    EXPECT_EQ("x+1", q->GetIn());
    EXPECT_EQ("y", q->GetOut());
    EXPECT_TRUE(q->GetReference());
    EXPECT_EQ(in, q->GetInValue());
    EXPECT_EQ(out, q->GetOutValue());
  }
}

TEST(ParameterList, KeepsCallOrderAndOwnsNoParameter) {
  CParameter a("a", "", ""), b("b", "", ""), c("c", "", "");
  {
    CParameterList list;
    EXPECT_EQ("0", list.toString());
    EXPECT_EQ(nullptr, list.Top());
    list.Pop();  // nothing to remove
    list.PushBack(&a);
    list.PushBack(&b);
    list.PushBack(&a);  // a name set twice stands twice
    list.PushBack(&c);
    EXPECT_EQ("4", list.toString());

    // GetList appends to what the caller passes in: the list starts with c and a, b, a, c follow,
    // which gives "cabac".
    CParameterList::List order{&c};
    list.GetList(order);
    ASSERT_EQ(5u, order.size());
    std::string names;
    for (CParameter* p : order) names += p->GetName();
    EXPECT_EQ("cabac", names);

    // Top and Pop work at the front, on the parameter pushed first. After one Pop, b is on top and
    // three of the four entries remain.
    EXPECT_EQ(&a, list.Top());
    list.Pop();
    EXPECT_EQ(&b, list.Top());
    EXPECT_EQ(3u, list.Size());
    list.Clear();
    EXPECT_EQ(0u, list.Size());
    // Leaves an entry in place so that the list's destructor runs on a list that is not empty.
    list.PushBack(&c);
  }
  // The list is gone; the parameters it pointed to are untouched.
  EXPECT_EQ("a", a.GetName());
  EXPECT_EQ("c", c.GetName());
}
