# What the program records of each send: failed parts, busy give-ups,
# answers and sends a stop, a kill or a setting came between, and the answer
# to the send the modem holds at a stop.
kavrelo_test(outcomes_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/outcomes_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service platform_mail platform_files)
target_compile_definitions(outcomes_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(outcomes_e2e_test KavreloService30)
