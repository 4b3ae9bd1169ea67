# The real program on received SMS a stop, a kill, reading switched off, a
# damaged record, a full SIM or a full disk falls on.
kavrelo_test(received_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/received_e2e_test.cpp
  LIBS kavrelo_service_testing kavrelo_leftalonesms platform_process platform_service)
target_compile_definitions(received_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>"
  KAVRELO_FULL_DISK_SHIM="$<TARGET_FILE:kavrelo_full_disk_shim>")
add_dependencies(received_e2e_test KavreloService30 kavrelo_full_disk_shim)
