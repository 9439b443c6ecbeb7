zolm_bench(datachannel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/datachannel_bench.cpp DEPS zolm zolmutils tlayer moxbase)
