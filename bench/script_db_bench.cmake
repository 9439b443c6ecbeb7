zolm_bench(script_db_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/script_db_bench.cpp DEPS markvm)
if(TARGET script_db_bench)
  target_include_directories(script_db_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../engine)
endif()
