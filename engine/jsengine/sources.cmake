# The JavaScript runtime of an engine on SpiderMonkey (mozjs-102): the
# embedding adapter, the runtime manager and the host objects.
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
zolm_pkg_stable(MOZJS)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
list(APPEND MARKVM_DEPS PkgConfig::MOZJS PkgConfig::JSONCPP)

list(APPEND MARKVM_SOURCES
  jsengine/JSRuntime.cpp
  jsengine/JSEngineMgr.cpp
  jsengine/JSHostObjects.cpp
  jsengine/JSXmlContextScope.cpp
  jsengine/JSValueClasses.cpp
  jsengine/JSContainerClasses.cpp
  jsengine/JSBinaryClasses.cpp)

list(APPEND MARKVM_TEST_SOURCES
  test/jsengine_eval_test.cpp
  test/jsengine_host_test.cpp
  test/jsengine_page_test.cpp
  test/jsengine_values_test.cpp
  test/jsengine_container_test.cpp)

# The library is built without RTTI; the proxy handler derived from its
# base class is compiled the same way (the base has no type information),
# and the files that make handlers skip the sanitizer's type checks, which
# need that information.
set_source_files_properties(jsengine/JSRuntime.cpp PROPERTIES COMPILE_OPTIONS "-fno-rtti;-fno-sanitize=vptr")
set_source_files_properties(jsengine/JSHostObjects.cpp jsengine/JSValueClasses.cpp jsengine/JSContainerClasses.cpp PROPERTIES COMPILE_OPTIONS
  "-fno-sanitize=vptr")

# g++ 12 reads the library's rooting (a stack of local roots kept in the
# context) as a dangling pointer; that warning is off where roots are made.
set_property(SOURCE
  jsengine/JSRuntime.cpp jsengine/JSEngineMgr.cpp jsengine/JSHostObjects.cpp
  jsengine/JSXmlContextScope.cpp jsengine/JSValueClasses.cpp jsengine/JSContainerClasses.cpp
  jsengine/JSBinaryClasses.cpp
  test/jsengine_eval_test.cpp test/jsengine_host_test.cpp
  test/jsengine_page_test.cpp test/jsengine_values_test.cpp test/jsengine_container_test.cpp
  APPEND PROPERTY COMPILE_OPTIONS -Wno-dangling-pointer)
