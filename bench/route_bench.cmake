zolm_bench(route_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/route_bench.cpp DEPS zolmservice zolmutils moxbase)
