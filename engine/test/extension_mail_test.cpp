// The mail element: its usage line, copies and equality, its results in a
// started engine, and that no tag of a page makes it.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "extension/XmlElementExtManager.h"
#include "extension/XmlMail.h"
#include "extension/XmlQueueAdapter.h"
#include "markvm/IMarkVmManager.h"
#include "markvm/XmlContext.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlSession.h"
#include "runtime_test_support.h"
#include "testsupport.h"
#include "vm_test_support.h"

namespace extension_mail_test {

using namespace markvm;

namespace {

// Feeds an element through the parser callbacks as a page would. The vector is taken by value so
// that the ending null pointer can be added, and the strings must outlive the call. The character
// data is there to show that it has no influence on the element.
std::unique_ptr<CXmlMail> Parsed(std::vector<const char*> attributes) {
  std::unique_ptr<CXmlMail> element(new CXmlMail);
  attributes.push_back(nullptr);
  element->OnStartElement("mail", attributes.data(), nullptr);
  element->OnCharacterData("ignored", 7, nullptr);
  return element;
}

}  // namespace

TEST(MailElement, KeepsItsTextsRawAndCopiesThem) {
  // "From" differs from "from" only in case and comes last, so reading back "context.from" shows
  // that names are matched exactly. Quotes stay part of the value, since nothing is evaluated
  // during the parse.
  auto mail = Parsed({"from", "context.from", "to", "'a@b.c'", "subject", "s", "attach", "f", "From", "x"});
  EXPECT_EQ(224, mail->GetType());
  EXPECT_EQ("", mail->GetElementName());
  EXPECT_EQ("<mail    from=\"'sender@example.com'\"    to=\"'receiver@example.com'\"    subject=\"'subject'\""
            "    attach=\"context.attachfilename\" />",
            mail->GetHelp());
  EXPECT_EQ("context.from", mail->get_from());
  EXPECT_EQ("'a@b.c'", mail->get_to());
  EXPECT_EQ("s", mail->get_subject());
  EXPECT_EQ("f", mail->get_attach());
  std::ostringstream dump;
  mail->Dump(1, dump);
  EXPECT_EQ("", dump.str());

  std::unique_ptr<CXmlElement> copy(mail->Clone(false));
  auto* copied = dynamic_cast<CXmlMail*>(copy.get());
  ASSERT_NE(nullptr, copied);
  EXPECT_TRUE(*mail == *copied);
  // Changes one field at a time and restores "attach" before touching "to", so each inequality has
  // a single cause.
  copied->set_attach("g");
  EXPECT_FALSE(*mail == *copied);
  copied->set_attach("f");
  copied->set_to("");
  EXPECT_FALSE(*mail == *copied);
  EXPECT_EQ(CYM_ERROR_FAILURE, copied->Execute(nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, mail->Execute(nullptr));  // no engine

  // No tag of the table makes it.
  CXmlElementExtManager manager(nullptr);
  ASSERT_EQ(CYM_OK, manager.Init());
  EXPECT_EQ(nullptr, manager.FindStartHandler("mail"));
}

TEST(MailElement, RunsWithoutEffectInAnEngineAndNoPageTagMakesIt) {
  // The body runs only when this returns false; otherwise the test has nothing more to do here.
  if (zolm_test::RerunInFreshProcess()) return;
  CYMThreadManager::Instance()->Init();
  zolm_test::TempDir dir;
  zolm_test::StdoutCapture capture(dir.path() + "/stdout.txt");
  vm_test::CTraceRecorder trace;
  const std::string page = dir.path() + "/main.mlang";
  zolm_test::WriteFile(page, "<moxlang scope=\"application\"><string name=\"s\" value=\"'text'\"/></moxlang>\n");
  CYMAutoPtr<IMarkVm> engine;
  ASSERT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(engine));
  ASSERT_EQ(CYM_OK, engine->StartEngine(page, nullptr, nullptr));
  CMarkVm* vm = runtime_test::AsEngine(engine.Get());
  // Drops the current adapter, so the check for an empty queue further down sees only what the
  // mail elements posted.
  CXmlQueueAdapter::Destory();
  zolm_test::RunOn(vm->GetEngineThread(), [&] {
    CXmlContext* context = nullptr;
    vm->GetContainer().LookupSession(0)->GetContext(&context);
    // The recipient decides the result: without "to" the run fails. A variable's name or a quoted
    // text is accepted, and an "attach" that names nothing does not turn success into failure.
    EXPECT_EQ(CYM_ERROR_FAILURE, Parsed({"from", "'a@b.c'", "subject", "'s'"})->Execute(context));
    EXPECT_EQ(CYM_OK, Parsed({"to", "s"})->Execute(context));
    EXPECT_EQ(CYM_OK, Parsed({"to", "'a@b.c'", "attach", "nosuch"})->Execute(context));
    return 0;
  });
  // Two runs reported success, yet the output queue has to be empty.
  CXmlEvent* posted = nullptr;
  CXmlQueueAdapter::Instance()->GetEventFromOutputQueue(posted);
  EXPECT_EQ(nullptr, posted);
  engine->StoptEngine();
  engine = nullptr;

  const std::string bad = dir.path() + "/bad.mlang";
  zolm_test::WriteFile(bad, "<moxlang scope=\"application\">\n<mail to=\"'a@b.c'\"/>\n</moxlang>\n");
  ASSERT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(engine));
  engine->StartEngine(bad, nullptr, nullptr);
  // The result of StartEngine is left unchecked; the trace is what counts, and the test waits for
  // it instead of looking once.
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] { return !trace.With("Unsupport Element mail,line=2 of file:" + bad).empty(); }, 30000));
  engine->StoptEngine();
  engine = nullptr;
}

}  // namespace extension_mail_test
