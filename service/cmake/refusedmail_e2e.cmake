# The program answering a mail "try again later" because the SMS it makes
# cannot be kept for sending: the mail leaves no row.
kavrelo_test(refusedmail_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/refusedmail_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service)
target_compile_definitions(refusedmail_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(refusedmail_e2e_test KavreloService30)
