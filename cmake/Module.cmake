# korv_module(<target> [DEPS libs...] [TEST_DEPS libs...] [TEST_PROPERTIES props...]
#             [CONTENTION_TESTS gtest-filter])
# Every .cpp in the folder except *_test.cpp forms the library; every *_test.cpp goes into
# one test executable <target>_test run through CTest. The tests CONTENTION_TESTS selects are
# registered a second time as contention.<name>, labelled "contention", to run again with every
# core kept busy (scripts/contention.sh); the dev preset leaves those copies out. A module
# whose tests are labelled tsan adds its test executable to the target tsan-tests. Modules
# whose tests take long give them a COST: CTest starts those first, beside the rest, instead of
# leaving them to hold the end of the run.
function(korv_module target)
  cmake_parse_arguments(M "" "CONTENTION_TESTS" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(tests AND NOT KORV_FUZZ)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE ${KORV_TEST_DEFS})
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60 PROPERTIES ${M_TEST_PROPERTIES})
    if("tsan" IN_LIST M_TEST_PROPERTIES)
      set_property(GLOBAL APPEND PROPERTY KORV_TSAN_TEST_TARGETS ${target}_test)
    endif()
    if(M_CONTENTION_TESTS)
      gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60 TEST_FILTER "${M_CONTENTION_TESTS}"
                           TEST_PREFIX "contention." PROPERTIES LABELS contention)
    endif()
  endif()
endfunction()
