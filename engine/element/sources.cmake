# The element base and the element classes the parser makes.
set(MARKVM_ELEMENT_SOURCES
  element/XmlElement.cpp
  element/XmlRoot.cpp
  element/XmlControlFlow.cpp
  element/XmlFunction.cpp
  element/XmlFunctionCall.cpp
  element/XmlCalls.cpp
  element/XmlClassElements.cpp
  element/XmlClassSteps.cpp
  element/XmlStatements.cpp
  element/XmlExecError.cpp
  element/XmlDataType.cpp
  element/XmlSetOperator.cpp
  element/XmlContainerStatements.cpp
  element/XmlMessageBlockStatements.cpp
  element/XmlByteStatements.cpp
  element/XmlEventElements.cpp
  element/XmlBundleElements.cpp
  element/XmlFileElements.cpp
  element/XmlBodyElements.cpp)
list(APPEND MARKVM_DEPS fsutil)
list(APPEND MARKVM_SOURCES ${MARKVM_ELEMENT_SOURCES})

list(APPEND MARKVM_TEST_SOURCES
  test/element_tree_test.cpp
  test/element_step_test.cpp
  test/element_statements_test.cpp
  test/element_function_test.cpp
  test/element_calls_test.cpp)
