// The built elements of the tag table against a context without an engine:
// each fails with CYM_ERROR_FAILURE and does nothing.
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "extension/XmlElementExtManager.h"

namespace extension_system_test {

using namespace markvm;

TEST(BuiltElements, FailWithoutAnEngine) {
  CXmlElementExtManager manager(nullptr);
  ASSERT_EQ(CYM_OK, manager.Init());
  for (const char* tag : {"python-enable", "python-disable", "exec", "new-thread", "active-thread", "deactive-thread",
                          "delete-thread", "post-event", "copy-file", "copy-folder", "assign", "sqlite-open",
                          "sqlite-close", "sqlite-exec-sql"}) {
    std::unique_ptr<CXmlElement> element(manager.FindStartHandler(tag));
    ASSERT_NE(nullptr, element.get()) << tag;
    EXPECT_EQ(CYM_ERROR_FAILURE, element->Execute(nullptr)) << tag;
  }
}

}  // namespace extension_system_test
