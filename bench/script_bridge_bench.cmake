zolm_bench(script_bridge_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/script_bridge_bench.cpp DEPS zolm zolmutils markvm)
if(TARGET script_bridge_bench)
  target_compile_definitions(script_bridge_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>"
    ZOLM_LAYOUT_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/layout-root.sh")
  add_dependencies(script_bridge_bench zolmservice_host)
endif()
