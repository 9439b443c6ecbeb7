zolm_bench(exec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exec_bench.cpp DEPS markvm)
if(TARGET exec_bench)
  target_include_directories(exec_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../engine)
endif()
