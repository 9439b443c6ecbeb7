zolm_bench(cluster_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cluster_bench.cpp
  ${zolm_SOURCE_DIR}/zolmservice/test/service_test_support.cpp
  DEPS zolmservice zolmutils zolm_testsupport OpenSSL::Crypto)
