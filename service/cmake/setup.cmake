# The service program as an administrator sets it up: its switches, its start
# failures, and the systemd unit installed beside it.
kavrelo_test(service_setup_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/service_setup_test.cpp
  LIBS kavrelo_service30 kavrelo_service_testing platform_process platform_service platform_eventlog)
target_compile_definitions(service_setup_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>"
  KAVRELO_CMAKE_COMMAND="${CMAKE_COMMAND}" KAVRELO_BUILD_FOLDER="${CMAKE_BINARY_DIR}")
add_dependencies(service_setup_test KavreloService30)
