// The extension-module loader of running engines (module folders, file
// names, the factory per engine and the register they share) and the
// process-wide output queue.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "extension/Dynamic.h"
#include "extension/XmlElementExtManager.h"
#include "extension/XmlElementNode.h"
#include "extension/XmlQueueAdapter.h"
#include "markvm/IMarkVmManager.h"
#include "runtime/MarkVm.h"
#include "testsupport.h"

namespace extension_loader_test {

using namespace markvm;

namespace {

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_page = m_dir.path() + "/main.mlang";
    zolm_test::WriteFile(m_page, "<moxlang scope=\"application\"/>\n");
  }
  void TearDown() override {
    for (auto& engine : m_engines) engine->StoptEngine();
    m_engines.clear();
  }
  // A started engine; its tag table is filled by the parse of its page.
  CMarkVm* Start() {
    m_engines.emplace_back();
    EXPECT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(m_engines.back()));
    EXPECT_EQ(CYM_OK, m_engines.back()->StartEngine(m_page, nullptr, nullptr));
    return static_cast<CMarkVm*>(m_engines.back().Get());
  }
  static void OnEngine(CMarkVm* engine, const std::function<void()>& fn) {
    zolm_test::RunOn(engine->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  // What the parser gets for the tag: the help of the module element, or
  // "none".
  static std::string Resolve(CMarkVm* engine, const std::string& tag) {
    std::string help = "none";
    OnEngine(engine, [&] {
      CXmlElement* element = engine->GetElementExt()->FindStartHandler(tag);
      if (auto* node = dynamic_cast<CXmlElementNode*>(element)) help = node->GetHelp();
      delete element;
    });
    return help;
  }
  // A folder below the test's with copies of `module` under the names.
  std::string Folder(const std::string& name, const char* module, const std::vector<std::string>& files) {
    const std::string folder = m_dir.path() + "/" + name;
    for (const std::string& file : files) {
      EXPECT_EQ(CYM_OK, CYMFile::Mkdir(CYMPathName(folder + "/" + file).GetFolder()));
      EXPECT_EQ(CYM_OK, CYMFile::CopyFileImp(module, folder + "/" + file)) << file;
    }
    return folder;
  }

  zolm_test::TempDir m_dir;
  std::string m_page;
  std::vector<CYMAutoPtr<IMarkVm>> m_engines;
};

}  // namespace

// Files below the folder, in sub-folders too, named exactly ".so" or
// ".dylib" are opened; a folder text is scanned once, another text of the
// same folder again, and a missing folder is known without a library.
TEST_F(LoaderTest, FoldersAreScannedOncePerTextForExactModuleNames) {
  const std::string folder = Folder("modules", MARKVM_LOADERMODULE_A,
                                    {"sub/liba.so", "sub/deeper/b.dylib", "c.SO", "d.DYLIB", "e.so.1", "f.so.old"});
  zolm_test::WriteFile(folder + "/broken.so", "not a library");
  CMarkVm* engine = Start();
  OnEngine(engine, [&] {
    CDynamic& loader = engine->GetDynamic();
    const size_t before = loader.GetLibraryCount();
    CDynamicModulePath* entry = loader.AddModulePath(folder);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(before + 2, loader.GetLibraryCount());
    EXPECT_EQ(entry, loader.AddModulePath(folder));
    EXPECT_EQ(before + 2, loader.GetLibraryCount());
    EXPECT_NE(entry, loader.AddModulePath(folder + "/"));
    EXPECT_EQ(before + 4, loader.GetLibraryCount());
    const std::string missing = m_dir.path() + "/nosuchfolder";
    CDynamicModulePath* none = loader.AddModulePath(missing);
    EXPECT_EQ(none, loader.AddModulePath(missing));
    EXPECT_EQ(before + 4, loader.GetLibraryCount());
  });
  for (const char* name : {"x.so", "x.dylib"}) EXPECT_TRUE(CDynamicModulePath::IsModuleFileName(name)) << name;
  for (const char* name : {"x.SO", "x.DYLIB", "x.so.1", "so", ".so", "x.sox"}) {
    EXPECT_FALSE(CDynamicModulePath::IsModuleFileName(name)) << name;
  }
}

// Two engines whose tables were filled before either met the tag: the first
// registers it, the second finds the register taken and keeps its own
// element. Each engine asks its folders in the order given and runs the
// factory once however often it meets the tag.
TEST_F(LoaderTest, OneTagInTwoEnginesComesFromTheFolderEachWasGivenFirst) {
  const std::string a = Folder("a", MARKVM_LOADERMODULE_A, {"libloader.so"});
  const std::string b = Folder("b", MARKVM_LOADERMODULE_B, {"libloader.so"});
  CMarkVm* first = Start();
  CMarkVm* second = Start();
  EXPECT_EQ(CYM_OK, first->SetDyMudulePath(a));
  EXPECT_EQ(CYM_OK, first->SetDyMudulePath(b));
  EXPECT_EQ(CYM_OK, second->SetDyMudulePath(b));
  EXPECT_EQ(CYM_OK, second->SetDyMudulePath(a));
  const char kTag[] = "loader_shared";
  EXPECT_EQ("none", Resolve(first, "loader_absent"));
  EXPECT_EQ("a#1", Resolve(first, kTag));
  EXPECT_EQ("a#1", Resolve(first, kTag));
  auto* reg = static_cast<CXmlElementRegister*>(IXmlElementRegister::Instance());
  ASSERT_NE(nullptr, reg->FindElement(kTag));
  EXPECT_EQ("a#1", reg->FindElement(kTag)->GetHelp());
  EXPECT_EQ("b#1", Resolve(second, kTag));
  EXPECT_EQ("b#1", Resolve(second, kTag));
  EXPECT_EQ("a#1", reg->FindElement(kTag)->GetHelp());
  // An engine started now finds the tag in the register.
  CMarkVm* third = Start();
  EXPECT_EQ("a#1", Resolve(third, kTag));
}

TEST(OutputQueue, EventsComeOutInOrderAndAnEmptyQueueGivesNull) {
  CXmlQueueAdapter::Destory();
  CXmlQueueAdapter* adapter = CXmlQueueAdapter::Instance();
  EXPECT_EQ(adapter, CXmlQueueAdapter::Instance());
  CXmlEvent* events[3];
  for (auto& event : events) {
    event = reinterpret_cast<CXmlEvent*>(new char);
    EXPECT_EQ(CYM_OK, adapter->PostEventToOutputQueue(event));
  }
  for (CXmlEvent* expected : events) {
    CXmlEvent* out = nullptr;
    adapter->GetEventFromOutputQueue(out);
    EXPECT_EQ(expected, out);
    delete reinterpret_cast<char*>(out);
  }
  CXmlEvent* out = events[0];
  adapter->GetEventFromOutputQueue(out);
  EXPECT_EQ(nullptr, out);

  CXmlEventQueue queue;
  out = events[0];
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, queue.GetEvent(out));
  EXPECT_EQ(nullptr, out);
}

// Posts from several threads while one takes: nothing is lost, and each
// poster's events keep their order. The adapter is first made by those
// threads racing for it.
TEST(OutputQueue, PostersOnManyThreadsAndOneTakerLoseNothing) {
  CXmlQueueAdapter::Destory();
  const int kThreads = 4;
  const uintptr_t kPerThread = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t, kPerThread] {
      for (uintptr_t i = 1; i <= kPerThread; ++i) {
        // A fake pointer whose bits name the thread and the count.
        CXmlQueueAdapter::Instance()->PostEventToOutputQueue(
            reinterpret_cast<CXmlEvent*>((static_cast<uintptr_t>(t) << 32) | i));
      }
    });
  }
  std::vector<uintptr_t> last(kThreads, 0);
  size_t taken = 0;
  bool ordered = true;
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] {
        CXmlEvent* out = nullptr;
        for (CXmlQueueAdapter::Instance()->GetEventFromOutputQueue(out); out;
             CXmlQueueAdapter::Instance()->GetEventFromOutputQueue(out)) {
          const uintptr_t bits = reinterpret_cast<uintptr_t>(out);
          const size_t thread = bits >> 32;
          if (thread >= last.size() || (bits & 0xffffffff) != last[thread] + 1) ordered = false;
          if (thread < last.size()) last[thread] = bits & 0xffffffff;
          ++taken;
        }
        return taken == kThreads * kPerThread;
      },
      60000));
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(kThreads * kPerThread, taken);
  CXmlQueueAdapter::Destory();
}

}  // namespace extension_loader_test
