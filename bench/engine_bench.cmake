zolm_bench(engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp DEPS markvm)
if(TARGET engine_bench)
  target_include_directories(engine_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../engine)
endif()
