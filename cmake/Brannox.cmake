# brannox_add_gtest(NAME name SOURCES ... LIBS ...)
# One GoogleTest executable registered with CTest, test by test.
include(GoogleTest)
function(brannox_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# brannox_add_fuzz_target(NAME name SOURCE file LIB library)
# A libFuzzer target, built only with BRANNOX_FUZZ (clang), with the library it exercises
# instrumented for coverage so the fuzzer sees inside it:
#   CXX=clang++ cmake -G Ninja -B build-fuzz -DBRANNOX_FUZZ=ON -DBRANNOX_BENCHMARKS=OFF
#   ninja -C build-fuzz NAME && build-fuzz/bin/NAME [corpus dir]
function(brannox_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SOURCE;LIB" "" ${ARGN})
  if(NOT BRANNOX_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRANNOX_FUZZ needs clang (CXX=clang++)")
  endif()
  target_compile_options(${F_LIB} PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(${F_NAME} ${F_SOURCE})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIB})
endfunction()

# brannox_add_corpus_replay(TARGET test_executable SUITE TestSuiteName CORPUS dir)
# Replays a fuzz target's seed corpus, every prefix of every seed, in the normal test run; the
# test executable also compiles the fuzz target's source, which defines LLVMFuzzerTestOneInput.
function(brannox_add_corpus_replay)
  cmake_parse_arguments(R "" "TARGET;SUITE;CORPUS" "" ${ARGN})
  target_sources(${R_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/libs/net/tests/corpus_replay_test.cpp)
  target_compile_definitions(${R_TARGET} PRIVATE BRANNOX_FUZZ_CORPUS="${R_CORPUS}"
                                                 BRANNOX_CORPUS_SUITE=${R_SUITE})
endfunction()
