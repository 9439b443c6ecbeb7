pkg_check_modules(SYSLOG_BENCH_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
zolm_bench(syslog_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/syslog_bench.cpp
  DEPS zolm zolmutils PkgConfig::SYSLOG_BENCH_SQLITE3)
if(TARGET syslog_bench)
  target_compile_definitions(syslog_bench PRIVATE ZOLMSERVICE_PROGRAM="$<TARGET_FILE:zolmservice_host>"
    ZOLM_LAYOUT_SCRIPT="${zolm_SOURCE_DIR}/scripts/layout-root.sh")
  add_dependencies(syslog_bench zolmservice_host)
endif()
