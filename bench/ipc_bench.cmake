zolm_bench(ipc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ipc_bench.cpp DEPS qmemipc)
