# Registration of test programs, shared by the packages under src/ and the
# cross-package tests under tests/.

# Labels of the tests (ctest -L / -LE), used by scripts/test.sh:
#   unit    needs no peer and sleeps no real seconds: runs anywhere, at once
#   peer    needs a peer that tests/peers/peers.sh provides (sshd, smbd,
#           rsyslogd, Azurite) or one that only some machine images carry
#           (moto_server, the Pub/Sub emulator)
#   e2e     runs the program whole, as a child process
#   slow    waits real seconds (a real interval, a peer's own pace)
#   notsan  not run in the tsan build; the reason is named where it is set
# Each test carries exactly one of unit, peer and e2e, and its package (or
# folder) name.
#
# The tests the tsan build does not run (label notsan), each with the reason
# it cannot run there. An entry is a test program ("logexport_kafka_test":
# all its tests) or PROGRAM:NAME, NAME a suite or one Suite.Case.
set(WENDREL_NOTSAN_TESTS
    # librdkafka starts its threads with C11 thrd_create, which ThreadSanitizer
    # does not intercept: the first intercepted call from such a thread
    # crashes tsan's runtime (SEGV in the runtime, no report). Every test
    # that runs a Kafka producer or librdkafka's mock cluster in-process:
    logexport_kafka_test
    logexport_kafka_tls_test
    wendrel_logexport_test:DeliveryTest.SilentCollectorFailsBeforeTheJobDeadline
    e2e_test:EndToEnd.LogExportToKafka
    e2e_test:EndToEnd.LogExportToKafkaPastARefusedBroker
    e2e_test:ShortJobs.SilentCollectorsGetAPostedFailureBeforeTheDeadline
    # Moves 80 MiB answers through libcurl five times over; under tsan's
    # slowdown (about 80 s) the requests run into their own time limits.
    runner_serverclient_test:ServerClient.AnswerBounds
    # Time bounds on single-threaded work (many secrets masked, the first
    # run-log line within a second, 100,000 header lines parsed in linear
    # time): tsan's slowdown of 8 to 15 times says nothing about them; the
    # dev and asan builds check them.
    runlog_runlog_test:LoggerTest.TenThousandSecretsInOneStep
    e2e_secrets_test:SecretsEndToEnd.TenThousandSecretsReachTheFirstLineQuickly
    logexport_https_test:HTTPSSinkTest.ManyHeaderLinesTakeLinearTime
)

# wendrel_discover_tests(TARGET KIND [LABELS label...] [PEER name...]
#                        [SLOW name...] [NOTSAN name...]): registers every
# gtest case of TARGET with ctest, labelled KIND (unit, peer or e2e), the
# LABELS, and per case: `peer` in place of unit for the cases PEER names,
# `slow` and `notsan` for those SLOW and NOTSAN name, and `notsan` for
# the entries of WENDREL_NOTSAN_TESTS. A name is a suite
# ("SMBPeer") or one case ("RunSSH.DroppedConnection"). The labels are set
# by a script that runs after the discovered tests are included: a list
# passed through gtest_discover_tests' PROPERTIES reaches
# set_tests_properties split, keeping only its first item.
function(wendrel_discover_tests TARGET KIND)
  cmake_parse_arguments(D "" "" "LABELS;PEER;SLOW;NOTSAN" ${ARGN})
  foreach(_e IN LISTS WENDREL_NOTSAN_TESTS)
    if(_e STREQUAL TARGET)
      list(APPEND D_LABELS notsan)
    elseif(_e MATCHES "^${TARGET}:(.+)$")
      list(APPEND D_NOTSAN ${CMAKE_MATCH_1})
    endif()
  endforeach()
  gtest_discover_tests(${TARGET} DISCOVERY_TIMEOUT 60)
  set(_lf ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_labels.cmake)
  # list(FIND), not if(IN_LIST): ctest runs this script without the policies
  # of this project.
  file(WRITE ${_lf} "set(_peer \"${D_PEER}\")\nset(_slow \"${D_SLOW}\")\nset(_notsan \"${D_NOTSAN}\")\n"
                    "foreach(_x IN LISTS ${TARGET}_TESTS)\n"
                    "  string(REGEX REPLACE \"\\\\..*$\" \"\" _suite \"\${_x}\")\n"
                    "  set(_l ${KIND} ${D_LABELS})\n"
                    "  foreach(_which peer slow notsan)\n"
                    "    list(FIND _\${_which} \"\${_x}\" _i)\n"
                    "    list(FIND _\${_which} \"\${_suite}\" _j)\n"
                    "    if(_i GREATER -1 OR _j GREATER -1)\n"
                    "      if(_which STREQUAL peer)\n"
                    "        list(TRANSFORM _l REPLACE \"^unit$\" peer)\n"
                    "      else()\n"
                    "        list(APPEND _l \${_which})\n"
                    "      endif()\n"
                    "    endif()\n"
                    "  endforeach()\n"
                    "  set_tests_properties(\"\${_x}\" PROPERTIES LABELS \"\${_l}\")\n"
                    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_lf})
endfunction()

# wendrel_test(NAME [SOURCES file...] [DEPS lib...] [KIND unit|peer|e2e]
#              [LABELS label...] [PEER name...] [SLOW name...]
#              [NOTSAN name...] [BINARY target]): a test program outside a
# package's own tests, from NAME.cpp unless SOURCES are given, linked with
# DEPS and GoogleTest, labelled KIND (default unit), LABELS and per case as
# wendrel_discover_tests says. BINARY names an executable target
# the test runs as a child process: it is built first and its path given to
# the test as WENDREL_BINARY; without that target the test is not declared.
function(wendrel_test NAME)
  cmake_parse_arguments(T "" "BINARY;KIND" "SOURCES;DEPS;LABELS;PEER;SLOW;NOTSAN" ${ARGN})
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
  if(NOT T_KIND)
    set(T_KIND unit)
  endif()
  wendrel_discover_tests(${NAME} ${T_KIND} LABELS ${T_LABELS} PEER ${T_PEER} SLOW ${T_SLOW} NOTSAN ${T_NOTSAN})
endfunction()
