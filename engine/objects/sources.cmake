# Objects that scripts use to reach native code (dynamic libraries and the
# foreign-function caller), the bases of the network objects and the
# database objects, and the mail sender with its message composition.
pkg_check_modules(MARKVM_FFI REQUIRED IMPORTED_TARGET libffi)
list(APPEND MARKVM_DEPS PkgConfig::MARKVM_FFI ${CMAKE_DL_LIBS})
pkg_check_modules(MARKVM_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
list(APPEND MARKVM_DEPS PkgConfig::MARKVM_SQLITE)
# The carriers of the script's network objects.
list(APPEND MARKVM_DEPS tlayer qpipe qmemipc sslkit virtualtcp moxsctp)
# SSH and NETCONF objects.
list(APPEND MARKVM_DEPS moxssh2 moxnetconf)
# The HTTP and WebSocket objects and the synchronous fetch.
list(APPEND MARKVM_DEPS hwire moxhttps)
# HTTP/2 objects.
list(APPEND MARKVM_DEPS moxhttp2 auxkit)

list(APPEND MARKVM_SOURCES
  objects/DyLibraryObject.cpp
  objects/XmlFunctionDLL.cpp
  objects/NetworkDataType.cpp
  objects/DBAdapter.cpp
  objects/CarrierServerObjs.cpp
  objects/Http2Objects.cpp
  objects/MimeMsg.cpp
  objects/SmtpAgent.cpp
  objects/SSHServerObj.cpp
  objects/NetconfClientObj.cpp
  objects/HttpObjects.cpp
  objects/HttpGet.cpp)

list(APPEND MARKVM_TEST_SOURCES
  test/objects_native_call_test.cpp
  test/objects_network_base_test.cpp
  test/objects_http2_test.cpp
  test/objects_db_test.cpp
  test/objects_mime_test.cpp
  test/objects_smtp_test.cpp
  test/objects_ssh_netconf_test.cpp
  test/objects_http_test.cpp)
