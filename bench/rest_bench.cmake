zolm_bench(rest_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rest_bench.cpp DEPS hwire zolm zolmutils osal)
if(TARGET rest_bench)
  target_compile_definitions(rest_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>"
    ZOLM_LAYOUT_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/layout-root.sh")
  add_dependencies(rest_bench zolmservice_host)
endif()
