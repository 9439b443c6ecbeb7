zolm_bench(attach_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/attach_bench.cpp DEPS zolm zolmutils)
