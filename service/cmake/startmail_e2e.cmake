# The program's start as mail and the modem see it: mail taken from the first
# moment, a mail's HTML text, the port the start could not open.
kavrelo_test(startmail_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/startmail_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service)
target_compile_definitions(startmail_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(startmail_e2e_test KavreloService30)
