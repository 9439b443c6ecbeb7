zolm_bench(sysdb_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sysdb_bench.cpp DEPS zolm zolmutils)
if(TARGET sysdb_bench)
  target_compile_definitions(sysdb_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>"
    ZOLM_LAYOUT_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/layout-root.sh")
  add_dependencies(sysdb_bench zolmservice_host)
endif()
