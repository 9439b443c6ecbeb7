zolm_bench(start_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/start_bench.cpp DEPS moxbase)
if(TARGET start_bench)
  target_compile_definitions(start_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>"
    ZOLM_LAYOUT_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/layout-root.sh")
  add_dependencies(start_bench zolmservice_host zolmxml)
endif()
