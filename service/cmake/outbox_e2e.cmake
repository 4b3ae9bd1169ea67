# The program's notices while its relay is not there, refuses for now, or
# the program is killed.
kavrelo_test(outbox_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/outbox_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service platform_mail platform_files)
target_compile_definitions(outbox_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(outbox_e2e_test KavreloService30)
