find_package(OpenSSL 3.0 REQUIRED COMPONENTS SSL Crypto)
zolm_bench(tls_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tls_bench.cpp DEPS sslvtcp sslrx tlayer zolmservice OpenSSL::SSL OpenSSL::Crypto)
