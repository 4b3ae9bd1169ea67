# Tests and benchmark of the gateway's road on real parts: mail to SMS, send
# feedback, received SMS with forwards and commands.
set(_road_libs kavrelo_dmmain kavrelo_dbschema platform_odbc_testing modem_emulator platform_mail
    kavrelo_logfile kavrelo_text PkgConfig::GMIME)

kavrelo_test(mailtosms_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mailtosms_test.cpp
  LIBS ${_road_libs})
target_compile_definitions(mailtosms_test PRIVATE MAIL_TESTS_DIR="${CMAKE_SOURCE_DIR}/platform/mail/tests")
target_include_directories(mailtosms_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/mail/tests)

kavrelo_test(feedback_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/feedback_test.cpp
  LIBS ${_road_libs})
target_compile_definitions(feedback_test PRIVATE MAIL_TESTS_DIR="${CMAKE_SOURCE_DIR}/platform/mail/tests")
target_include_directories(feedback_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/mail/tests)

kavrelo_test(received_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/received_test.cpp
  LIBS ${_road_libs})
target_compile_definitions(received_test PRIVATE MAIL_TESTS_DIR="${CMAKE_SOURCE_DIR}/platform/mail/tests")
target_include_directories(received_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/mail/tests)

kavrelo_benchmark(mailtosms_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/mailtosms_benchmark.cpp
  LIBS ${_road_libs} platform_net)
if(TARGET mailtosms_benchmark)
  target_compile_definitions(mailtosms_benchmark PRIVATE MAIL_TESTS_DIR="${CMAKE_SOURCE_DIR}/platform/mail/tests")
  target_include_directories(mailtosms_benchmark PRIVATE ${CMAKE_SOURCE_DIR}/platform/mail/tests
                             ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
