zolm_bench(attach_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/attach_bench.cpp DEPS zolm zolmutils)
if(TARGET attach_bench)
  target_compile_definitions(attach_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>"
    ZOLM_LAYOUT_SCRIPT="${zolm_SOURCE_DIR}/scripts/layout-root.sh")
  add_dependencies(attach_bench zolmservice_host)
endif()
