# The real program on received SMS a stop, a kill, reading switched off, a
# damaged record or a full SIM falls on.
kavrelo_test(received_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/received_e2e_test.cpp
  LIBS kavrelo_service_testing kavrelo_leftalonesms platform_process platform_service)
target_compile_definitions(received_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(received_e2e_test KavreloService30)
