# The real program and the order of the modem's work: received SMS read in
# their turn while sends wait, and unsolicited lines inside an echo.
kavrelo_test(modemqueue_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/modemqueue_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service)
target_compile_definitions(modemqueue_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(modemqueue_e2e_test KavreloService30)
