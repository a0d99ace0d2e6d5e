# Registration of test programs, shared by the packages under src/ and the
# cross-package tests under tests/.

# wendrel_discover_tests(TARGET LABEL...): registers every gtest case of
# TARGET with ctest, each carrying all the LABELs. The labels are set by a
# script that runs after the discovered tests are included: a list passed
# through gtest_discover_tests' PROPERTIES reaches set_tests_properties
# split, keeping only its first item.
function(wendrel_discover_tests TARGET)
  gtest_discover_tests(${TARGET} DISCOVERY_TIMEOUT 60)
  set(_lf ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_labels.cmake)
  file(WRITE ${_lf} "foreach(_x IN LISTS ${TARGET}_TESTS)\n  set_tests_properties(\"\${_x}\" PROPERTIES LABELS \"${ARGN}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_lf})
endfunction()

# wendrel_test(NAME [SOURCES file...] [DEPS lib...] [LABELS label...]
#              [BINARY target]): a test program outside a package's own
# tests, from NAME.cpp unless SOURCES are given, linked with DEPS and
# GoogleTest, labelled unit and LABELS. BINARY names an executable target
# the test runs as a child process: it is built first and its path given to
# the test as WENDREL_BINARY; without that target the test is not declared.
function(wendrel_test NAME)
  cmake_parse_arguments(T "" "BINARY" "SOURCES;DEPS;LABELS" ${ARGN})
  # BINARY is absent where it is not built (wendrel_testbin in release).
  if(WENDREL_FUZZ OR (T_BINARY AND NOT TARGET ${T_BINARY}))
    return()
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${NAME}.cpp)
  endif()
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  if(T_BINARY)
    target_compile_definitions(${NAME} PRIVATE WENDREL_BINARY="$<TARGET_FILE:${T_BINARY}>")
    add_dependencies(${NAME} ${T_BINARY})
  endif()
  wendrel_discover_tests(${NAME} unit ${T_LABELS})
endfunction()
