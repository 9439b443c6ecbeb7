# Extension elements: the element base and its helpers, the engine's table
# of extension tags with the stand-ins of the tags not built yet, and the
# module elements with their process-wide register.
list(APPEND MARKVM_SOURCES
  extension/XmlElementExt.cpp
  extension/XmlElementExtManager.cpp
  extension/XmlElementList.cpp
  extension/XmlExtTagTable.cpp
  extension/XmlElementNode.cpp
  extension/XmlDBElements.cpp
  extension/XmlSystemElements.cpp
  extension/XmlAssign.cpp
  extension/XmlCarrierElements.cpp
  extension/XmlNetworkElements.cpp
  extension/XmlHttp2Elements.cpp
  extension/Dynamic.cpp
  extension/XmlQueueAdapter.cpp
  extension/XmlLibraryElements.cpp
  extension/XmlMail.cpp
  extension/XmlSSHElements.cpp
  extension/XmlAuthResponseElements.cpp
  extension/XmlHttpElements.cpp)

# Text from outside in the elements' trace lines is escaped by the
# platform's one helper for it (ZOLMPrintableText).
list(APPEND MARKVM_DEPS zolmutils)

list(APPEND MARKVM_TEST_SOURCES
  test/extension_framework_test.cpp
  test/extension_module_test.cpp
  test/extension_system_test.cpp
  test/extension_network_elements_test.cpp
  test/extension_loader_test.cpp
  test/extension_mail_test.cpp)

