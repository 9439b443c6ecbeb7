if(TARGET uxsctp)
  pkg_check_modules(SCTP_BENCH_USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
  zolm_bench(sctp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sctp_bench.cpp
    DEPS uxsctp uxstacktp PkgConfig::SCTP_BENCH_USRSCTP)
endif()
