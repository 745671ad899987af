# Shared build rules: warnings as errors, sanitizers, and one call per library that
# also builds the tests living beside its sources.
include(GoogleTest)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror)

if(KAVREL_SANITIZE)
  add_compile_options(-fsanitize=${KAVREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KAVREL_SANITIZE})
endif()

# Coverage: every process writes its counts into one folder of the build, each file named by
# its object's path with "#" for "/", so that the sandbox can make just that folder writable
# (build_settings.h names it). Counts are added atomically: threads racing on them would
# leave counts gcov cannot read. Empty when coverage is off.
set(KAVREL_COVERAGE_COUNTS "")
if(KAVREL_COVERAGE)
  set(KAVREL_COVERAGE_COUNTS ${PROJECT_BINARY_DIR}/coverage/counts)
  file(MAKE_DIRECTORY ${KAVREL_COVERAGE_COUNTS})
  add_compile_options(--coverage -fprofile-update=atomic -fprofile-dir=${KAVREL_COVERAGE_COUNTS})
  add_link_options(--coverage)
endif()

# kavrel_library(NAME SOURCES … [DEPS …] [TESTS …] [TEST_DEPS …] [LABELS …]
#                [SYSTEM_TESTS …])
# A static library; TESTS become NAME_test, one binary per folder, registered with ctest
# under the given labels. SYSTEM_TESTS become NAME_system_test (see kavrel_system_test).
function(kavrel_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;LABELS;SYSTEM_TESTS" ${ARGN})
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${arg_DEPS})
  if(arg_TESTS)
    kavrel_test(${name}_test SOURCES ${arg_TESTS} DEPS ${name} ${arg_TEST_DEPS} LABELS ${arg_LABELS})
  endif()
  if(arg_SYSTEM_TESTS)
    kavrel_system_test(${name}_system_test SOURCES ${arg_SYSTEM_TESTS} DEPS ${name} ${arg_TEST_DEPS})
  endif()
endfunction()

# kavrel_test(NAME SOURCES … [DEPS …] [LABELS …] [PROPERTIES …])
# PROPERTIES are further ctest properties of every test case.
function(kavrel_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${arg_LABELS}" ${arg_PROPERTIES})
endfunction()

# kavrel_system_test(NAME SOURCES … [DEPS …] [LABELS …])
# A test binary whose every test case runs as root inside its own fresh sandbox
# (sandbox/), with the products of this build folder installed. Labelled system.
function(kavrel_system_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} kavrel_system_testing GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
    PROPERTIES LABELS system FIXTURES_REQUIRED kavrel_sandbox)
  # A list of labels does not survive the discovery's command line, so further labels are
  # set on the discovered tests afterwards, by a file ctest reads after the discovery's.
  if(arg_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"system;${arg_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

# kavrel_program(NAME SOURCES … [DEPS …])
function(kavrel_program name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
endfunction()

# kavrel_benchmark(NAME SOURCES … [DEPS …]): a Google Benchmark program. Each leaves its path
# in benchmarks/NAME of the build folder, which is how `./dev bench` finds and runs them.
function(kavrel_benchmark name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} benchmark::benchmark)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/benchmarks/${name} CONTENT "$<TARGET_FILE:${name}>")
endfunction()

if(KAVREL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

# kavrel_fuzzer(NAME SOURCES … [DEPS …]): a libFuzzer target, built only with KAVREL_FUZZ
# (target "fuzzers" builds them all). Each leaves its path in fuzzers/NAME of the build
# folder, which is how .ci/run finds and runs them.
function(kavrel_fuzzer name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KAVREL_FUZZ)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers/${name} CONTENT "$<TARGET_FILE:${name}>")
endfunction()

# kavrel_embedded_texts(NAME HEADER header.h NAMESPACE ns ENTRIES function file …
#                       [TESTS …] [TEST_DEPS …] [LABELS …] [SYSTEM_TESTS …])
# A library whose functions return the exact bytes of files in the source tree, rebuilt
# whenever one of the files changes. The header declares the functions.
function(kavrel_embedded_texts name)
  cmake_parse_arguments(arg "" "HEADER;NAMESPACE" "ENTRIES;TESTS;TEST_DEPS;LABELS;SYSTEM_TESTS"
                        ${ARGN})
  set(entries "")
  set(files "")
  list(LENGTH arg_ENTRIES count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET arg_ENTRIES ${i} function)
    list(GET arg_ENTRIES ${j} file)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND entries "${function}=${file}")
    list(APPEND files "${file}")
  endforeach()
  file(RELATIVE_PATH header "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${arg_HEADER}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cpp")
  # Entries travel as one argument, separated by "|".
  string(REPLACE ";" "|" entries_arg "${entries}")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DHEADER=${header}"
            "-DNAMESPACE=${arg_NAMESPACE}" "-DENTRIES=${entries_arg}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake"
    COMMENT "Embedding ${name}"
    VERBATIM)
  kavrel_library(${name} SOURCES "${output}" TESTS ${arg_TESTS} TEST_DEPS ${arg_TEST_DEPS}
                 LABELS ${arg_LABELS} SYSTEM_TESTS ${arg_SYSTEM_TESTS})
endfunction()
