# zolm_install_headers(NAME DIR): installs the public headers that the
# library NAME of the current folder offers through its include folder DIR,
# below include/zolm of the installation, and gives NAME that folder as its
# installed include folder:
#   DIR is the library's own folder (headers included by bare name):
#     include/zolm/NAME;
#   DIR is a parent of it (headers included as "<folder>/x.h"): include/zolm,
#     the folder's headers below their path from DIR;
#   DIR is a shared include folder elsewhere: include/zolm, its whole tree.
# Tests, fuzz targets and sources are never installed.
function(zolm_install_headers name dir)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH below ${dir} ${folder})
  if(dir STREQUAL folder)
    set(from ${folder})
    set(to include/zolm/${name})
    set(interface include/zolm/${name})
  elseif(NOT below MATCHES "^\\.\\.")
    set(from ${folder})
    set(to include/zolm/${below})
    set(interface include/zolm)
  else()
    set(from ${dir})
    set(to include/zolm)
    set(interface include/zolm)
  endif()
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${dir}> $<INSTALL_INTERFACE:${interface}>)
  install(DIRECTORY ${from}/ DESTINATION ${to} COMPONENT devel
    FILES_MATCHING PATTERN "*.h"
    PATTERN "test" EXCLUDE PATTERN "fuzz" EXCLUDE)
endfunction()

# zolm_library(NAME SOURCES ... [PUBLIC_INCLUDE dir...] [DEPS ...] [PRIVATE_DEPS ...] [MODULE])
# Builds one shared library (or a dlopen plug-in with MODULE) named after its
# deliverable, installed in lib/ with its public headers and exported in the
# package "zolm" as zolm::NAME.
function(zolm_library name)
  cmake_parse_arguments(ARG "MODULE" "" "SOURCES;PUBLIC_INCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_MODULE)
    add_library(${name} MODULE ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
  endif()
  add_library(zolm::${name} ALIAS ${name})
  foreach(dir ${ARG_PUBLIC_INCLUDE})
    zolm_install_headers(${name} ${dir})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZOLM_INSTALLED_LIBRARIES ${name})
  install(TARGETS ${name} EXPORT zolmTargets
    LIBRARY DESTINATION lib COMPONENT runtime
    RUNTIME DESTINATION bin COMPONENT runtime)
endfunction()

# zolm_oneprocess_test(NAME [COST seconds] [SHARDS n]): the test program NAME
# run once with all its cases in one process (label "oneprocess"), so that no
# case depends on what another left behind. The cases that need a process of
# their own are left to their own runs there (ZOLM_TEST_SHARED_ONLY).
# COST is about how long the run takes (default 10 s). CTest starts the
# costliest tests first when it has no times of its own (a fresh build
# folder): a long run started last would finish alone, on one core, after
# all others.
# SHARDS splits a long run into n processes (NAME.oneprocess.1 to .n, each
# with GoogleTest's shard of the cases), so that each stays well within the
# time-out also under a sanitizer; together they run every case once.
function(zolm_oneprocess_test name)
  cmake_parse_arguments(ARG "" "COST;SHARDS" "" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 10)
  endif()
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${name}.oneprocess COMMAND ${name})
    set_tests_properties(${name}.oneprocess PROPERTIES
      LABELS oneprocess TIMEOUT 300 COST ${ARG_COST} ENVIRONMENT "ZOLM_TEST_SHARED_ONLY=1;${ZOLM_TEST_ENVIRONMENT}")
    return()
  endif()
  math(EXPR cost "(${ARG_COST} + ${ARG_SHARDS} - 1) / ${ARG_SHARDS}")
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    add_test(NAME ${name}.oneprocess.${number} COMMAND ${name})
    set_tests_properties(${name}.oneprocess.${number} PROPERTIES
      LABELS oneprocess TIMEOUT 300 COST ${cost}
      ENVIRONMENT "ZOLM_TEST_SHARED_ONLY=1;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index};${ZOLM_TEST_ENVIRONMENT}")
  endforeach()
endfunction()

# Every test, and every program a test starts, runs with the test support's
# LeakSanitizer suppressions (CPython's interpreter state is not finalised at
# exit; nothing of ours is excepted). The count of suppressed leaks is not
# written: a log file then means a report.
set(ZOLM_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../testsupport/lsan.supp:print_suppressions=0")

# zolm_test(NAME LABEL SOURCES ... [DEPS ...] [TIMEOUT seconds] [NO_ONEPROCESS]
#           [COST seconds] [SHARDS n])
# One GoogleTest executable per library, registered with CTest under the
# library's label, and once more as one process (NO_ONEPROCESS leaves that out;
# COST and SHARDS are that run's, see zolm_oneprocess_test).
function(zolm_test name)
  if(NOT ZOLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_ONEPROCESS" "LABEL;TIMEOUT;COST;SHARDS" "SOURCES;DEPS" ${ARGN})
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
    zolm_oneprocess_test(${name} COST ${ARG_COST} SHARDS ${ARG_SHARDS})
  endif()
endfunction()

# zolm_test_files(NAME [PROGRAM macro target]... [MODULE macro target]...
#                 [SOURCE macro path]...): defines each macro for the test
# program NAME as the path of a program or plug-in of the build, or of a
# file below the checkout, found when the test runs (zolm_test::BuildFile
# and SourceFile of testsupport/build_paths.h, included before each source):
# the compile lines name no folder of this clone, so that every clone shares
# their objects in the compiler cache.
function(zolm_test_files name)
  set(args ${ARGN})
  set(definitions "")
  while(args)
    list(POP_FRONT args kind macro value)
    if(kind STREQUAL "PROGRAM")
      file(RELATIVE_PATH below ${zolm_BINARY_DIR} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
      list(APPEND definitions "${macro}=zolm_test::BuildFile(\"${below}/$<TARGET_FILE_NAME:${value}>\")")
    elseif(kind STREQUAL "MODULE")
      file(RELATIVE_PATH below ${zolm_BINARY_DIR} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
      list(APPEND definitions "${macro}=zolm_test::BuildFile(\"${below}/$<TARGET_FILE_NAME:${value}>\")")
    elseif(kind STREQUAL "SOURCE")
      if(IS_ABSOLUTE ${value})
        file(RELATIVE_PATH value ${zolm_SOURCE_DIR} ${value})
      endif()
      list(APPEND definitions "${macro}=zolm_test::SourceFile(\"${value}\")")
    else()
      message(FATAL_ERROR "zolm_test_files: ${kind} is none of PROGRAM, MODULE, SOURCE")
    endif()
  endwhile()
  target_compile_definitions(${name} PRIVATE ${definitions})
  target_compile_options(${name} PRIVATE -include ${zolm_SOURCE_DIR}/testsupport/build_paths.h)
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

# zolm_pkg_stable(PREFIX): the imported target PkgConfig::PREFIX with the
# same shape on every configure. FindPkgConfig moves an "-isystem <folder>"
# of a module's flags into its include folders only when it runs pkg-config,
# not when it rebuilds the target from its cache on a later configure, so a
# second configure would change the compile lines of every user (and
# rebuild them). Here the folders are always include folders.
function(zolm_pkg_stable prefix)
  set(options "")
  set(folders "")
  set(next_is_folder FALSE)
  foreach(flag ${${prefix}_CFLAGS_OTHER})
    if(next_is_folder)
      list(APPEND folders ${flag})
      set(next_is_folder FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_folder TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND folders ${CMAKE_MATCH_1})
    else()
      list(APPEND options ${flag})
    endif()
  endforeach()
  list(APPEND folders ${${prefix}_INCLUDE_DIRS})
  list(REMOVE_DUPLICATES folders)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${folders}" INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()
