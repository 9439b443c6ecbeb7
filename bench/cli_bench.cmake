zolm_bench(cli_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_bench.cpp
  ${zolm_SOURCE_DIR}/zolmservice/test/service_test_support.cpp
  DEPS zolmservice zolm zolmutils osal zolm_testsupport OpenSSL::Crypto ${LIBCLI_LIBRARY})
if(TARGET cli_bench)
  target_compile_definitions(cli_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>")
  add_dependencies(cli_bench zolmservice_host)
endif()
