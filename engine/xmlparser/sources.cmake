# The script loader's XML parser: the Expat driver, the element sink, the tag
# table and the start handlers.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
list(APPEND MARKVM_DEPS PkgConfig::EXPAT)

set(MARKVM_XMLPARSER_SOURCES
  xmlparser/XmlParser.cpp
  xmlparser/XmlElementSink.cpp
  xmlparser/XmlTagTable.cpp
  xmlparser/XmlStartHandlers.cpp
  xmlparser/XmlDeclarationHandlers.cpp
  xmlparser/XmlContainerHandlers.cpp
  xmlparser/XmlMessageBlockHandlers.cpp
  xmlparser/XmlObjectTreeBuilder.cpp
  xmlparser/DefaultCallFlowManager.cpp)
list(APPEND MARKVM_SOURCES ${MARKVM_XMLPARSER_SOURCES})

list(APPEND MARKVM_TEST_SOURCES
  test/xmlparser_tree_test.cpp
  test/xmlparser_attributes_test.cpp
  test/xmlparser_declarations_test.cpp)

# libFuzzer target of the parser, only with -DZOLM_FUZZ=ON.
if(ZOLM_FUZZ)
  include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/CMakeLists.txt)
endif()
