# Tests and benchmark of the gateway's road on real parts: mail to SMS, send
# feedback, received SMS with forwards and commands.
set(_road_libs kavrelo_dmmain kavrelo_service_testing platform_mail kavrelo_base)

kavrelo_test(mailtosms_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mailtosms_test.cpp
  LIBS ${_road_libs}
  PROPERTIES FIXTURES_REQUIRED postgresql)

kavrelo_test(feedback_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/feedback_test.cpp
  LIBS ${_road_libs})

kavrelo_test(received_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/received_test.cpp
  LIBS ${_road_libs}
  PROPERTIES FIXTURES_REQUIRED postgresql)

kavrelo_benchmark(mailtosms_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/mailtosms_benchmark.cpp
  LIBS ${_road_libs} platform_net)
