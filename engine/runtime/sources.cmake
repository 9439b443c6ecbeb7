# Engine manager, engines and their threads, messages, events, bundles and
# the value-object manager.
list(APPEND MARKVM_SOURCES
  runtime/MarkVmManager.cpp
  runtime/MarkVmEventHandler.cpp
  runtime/MarkVm.cpp
  runtime/MarkVmWaits.cpp
  runtime/MarkVmCalls.cpp
  runtime/APIEventHandler.cpp
  runtime/XmlMsg.cpp
  runtime/XmlEvent.cpp
  runtime/XmlSession.cpp
  runtime/XmlContext.cpp
  runtime/XmlVM.cpp
  runtime/XmlTimer.cpp
  runtime/ValueObjectManager.cpp
  runtime/LiveObjectTable.cpp)

list(APPEND MARKVM_TEST_SOURCES
  test/runtime_manager_test.cpp
  test/runtime_event_handler_test.cpp
  test/runtime_engine_test.cpp
  test/runtime_message_test.cpp
  test/runtime_value_manager_test.cpp
  test/runtime_event_test.cpp
  test/runtime_vm_test.cpp
  test/runtime_home_wait_test.cpp
  test/runtime_calls_test.cpp
  test/runtime_context_test.cpp
  test/runtime_session_test.cpp
  test/runtime_live_table_test.cpp)

# The runtime prints through libosal and reads SOAP messages through
# libsoapreader.
list(APPEND MARKVM_DEPS osal soapreader)
