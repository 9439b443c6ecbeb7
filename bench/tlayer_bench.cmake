zolm_bench(tlayer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tlayer_bench.cpp DEPS tlayer)
