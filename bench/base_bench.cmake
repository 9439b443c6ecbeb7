zolm_bench(base_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base_bench.cpp DEPS moxbase)
