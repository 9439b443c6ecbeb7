# zolm_library(NAME SOURCES ... [PUBLIC_INCLUDE dir...] [DEPS ...] [PRIVATE_DEPS ...] [MODULE])
# Builds one shared library (or a dlopen plug-in with MODULE) named after its deliverable.
function(zolm_library name)
  cmake_parse_arguments(ARG "MODULE" "" "SOURCES;PUBLIC_INCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_MODULE)
    add_library(${name} MODULE ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
  endif()
  if(ARG_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zolm_oneprocess_test(NAME): the test program NAME run once with all its
# cases in one process (label "oneprocess"), so that no case depends on what
# another left behind. The cases that need a process of their own are left to
# their own runs there (ZOLM_TEST_SHARED_ONLY).
function(zolm_oneprocess_test name)
  add_test(NAME ${name}.oneprocess COMMAND ${name})
  set_tests_properties(${name}.oneprocess PROPERTIES
    LABELS oneprocess TIMEOUT 300 ENVIRONMENT "ZOLM_TEST_SHARED_ONLY=1;${ZOLM_TEST_ENVIRONMENT}")
endfunction()

# Every test, and every program a test starts, runs with the test support's
# LeakSanitizer suppressions (CPython's interpreter state is not finalised at
# exit; nothing of ours is excepted).
set(ZOLM_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../testsupport/lsan.supp")

# zolm_test(NAME LABEL SOURCES ... [DEPS ...] [TIMEOUT seconds] [NO_ONEPROCESS])
# One GoogleTest executable per library, registered with CTest under the
# library's label, and once more as one process (NO_ONEPROCESS leaves that out).
function(zolm_test name)
  if(NOT ZOLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_ONEPROCESS" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zolm_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Each test case runs in a process of its own: the thread manager, the
  # connection manager and every singleton start fresh for it.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ZOLM_TEST_ENVIRONMENT}"
    DISCOVERY_TIMEOUT 60)
  if(NOT ARG_NO_ONEPROCESS)
    zolm_oneprocess_test(${name})
  endif()
endfunction()

# zolm_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program under bench/.
function(zolm_bench name)
  if(NOT ZOLM_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
