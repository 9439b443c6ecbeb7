pkg_check_modules(LIBSSH_BENCH REQUIRED IMPORTED_TARGET libssh)
zolm_bench(ssh_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ssh_bench.cpp
  ${zolm_SOURCE_DIR}/zolmservice/test/service_test_support.cpp
  DEPS zolmservice zolm zolmutils osal zolm_testsupport OpenSSL::Crypto PkgConfig::LIBSSH_BENCH)
if(TARGET ssh_bench)
  target_compile_definitions(ssh_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>")
  add_dependencies(ssh_bench zolmservice_host)
endif()
