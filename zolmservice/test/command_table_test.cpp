// The service's command table: every row that names a handler object gets a
// handler of the class the row names.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "zolmservice/cli/ZOLMCmd.h"

namespace {

using namespace zolm::zolmservice;

// typeid on a reference to a polymorphic class gives the object's real class, not the base. The
// namespaces are cut off, so a::b::CName becomes CName, the form the table uses.
std::string ClassName(const CZOLMCmdHandler& handler) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(handler).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(handler).name();
  // The demangler allocates its result with malloc, so it is freed here, after the copy into out.
  // Freeing null is harmless.
  free(name);
  const size_t colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

TEST(CommandTableTest, EveryRowWithAHandlerObjectGetsOneOfItsClass) {
  size_t count = 0;
  const ZOLMCmdRow* rows = ZOLMGetCmdTable(count);
  ASSERT_EQ(126u, count);
  size_t groups = 0;
  for (size_t i = 0; i < count; ++i) {
    const ZOLMCmdRow& row = rows[i];
    // A row without a handler object is a group and must name no class either. With 4 groups among
    // 126 rows, 122 handlers are made and checked.
    if (!row.handlerObject) {
      EXPECT_EQ(nullptr, row.handlerClass) << "row " << i + 1;
      ++groups;
      continue;
    }
    std::unique_ptr<CZOLMCmdHandler> handler = ZOLMMakeCmdHandler(row.handlerObject);
    ASSERT_NE(nullptr, handler) << "row " << i + 1 << " " << row.parent << " " << row.word << ": no handler "
                                << row.handlerObject;
    EXPECT_EQ(row.handlerClass, ClassName(*handler)) << "row " << i + 1 << " " << row.handlerObject;
    EXPECT_EQ(row.handlerObject, handler->GetObjectName());
  }
  EXPECT_EQ(4u, groups);
  // An unknown name gives null and no default handler.
  EXPECT_EQ(nullptr, ZOLMMakeCmdHandler("m_nosuchhandler"));
}

}  // namespace
