zolm_bench(rest_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rest_bench.cpp DEPS hwire zolmservice zolm)
