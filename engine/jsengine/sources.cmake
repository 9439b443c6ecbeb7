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
  jsengine/JSBinaryClasses.cpp
  jsengine/JSSelfHosted.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/JSSelfHostedStencil.cpp)

# The compiled form of the library's self-hosted code, made once at build
# time and kept in the engine library: a new context decodes it instead of
# compiling that code (most of its start). Made again when the library's
# file changes (the program links it); a form from another build of the
# library is refused at run time by its build id and the code compiled.
add_executable(markvm_selfhosted jsengine/JSSelfHostedGen.cpp jsengine/JSSelfHosted.cpp)
target_include_directories(markvm_selfhosted PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(markvm_selfhosted PRIVATE PkgConfig::MOZJS)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/JSSelfHostedStencil.cpp
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
    $<TARGET_FILE:markvm_selfhosted> ${CMAKE_CURRENT_BINARY_DIR}/JSSelfHostedStencil.cpp
  DEPENDS markvm_selfhosted
  COMMENT "Compiling the JavaScript library's self-hosted code"
  VERBATIM)

list(APPEND MARKVM_TEST_SOURCES
  test/jsengine_eval_test.cpp
  test/jsengine_host_test.cpp
  test/jsengine_page_test.cpp
  test/jsengine_values_test.cpp
  test/jsengine_container_test.cpp
  test/jsengine_selfhosted_test.cpp)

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
  test/jsengine_selfhosted_test.cpp
  APPEND PROPERTY COMPILE_OPTIONS -Wno-dangling-pointer)
