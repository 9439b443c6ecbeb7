zolm_bench(http2_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http2_bench.cpp DEPS uxhttp2)
