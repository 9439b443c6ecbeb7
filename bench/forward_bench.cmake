# Starts three services in a chain: needs the service program and the
# service tests' chain support.
if(TARGET zolmservice_host)
  zolm_bench(forward_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/forward_bench.cpp
      ${zolm_SOURCE_DIR}/zolmservice/test/service_chain.cpp
      ${zolm_SOURCE_DIR}/zolmservice/test/service_test_support.cpp
    DEPS zolmservice zolm zolmutils osal zolm_testsupport OpenSSL::Crypto)
  if(TARGET forward_bench)
    target_include_directories(forward_bench PRIVATE ${zolm_SOURCE_DIR}/zolmservice/test)
    target_compile_definitions(forward_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>")
    add_dependencies(forward_bench zolmservice_host)
  endif()
endif()
