zolm_bench(framing_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/framing_bench.cpp DEPS zolmutils)
