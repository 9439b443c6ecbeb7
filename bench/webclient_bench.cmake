zolm_bench(webclient_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webclient_bench.cpp DEPS zolm zolmutils hwire osal)
if(TARGET webclient_bench)
  target_compile_definitions(webclient_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>"
    ZOLM_LAYOUT_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/layout-root.sh")
  add_dependencies(webclient_bench zolmservice_host)
endif()
