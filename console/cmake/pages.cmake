# The console's reading of the service log and its control-port client:
# plain C++ under the log page and the pages that send commands.
add_library(kavrelo_console_control STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uControlClient.cpp)
target_include_directories(kavrelo_console_control PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_console_control PUBLIC platform_net)

add_library(kavrelo_console_logcache STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uLogCache.cpp)
target_include_directories(kavrelo_console_logcache PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_console_logcache PUBLIC kavrelo_logfile)

# The console's helpers for tests that run the real service.
add_library(kavrelo_console_testing INTERFACE)
target_include_directories(kavrelo_console_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(kavrelo_console_testing INTERFACE kavrelo_service_testing platform_process platform_service)
target_compile_definitions(kavrelo_console_testing INTERFACE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")

kavrelo_test(control_client_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/control_client_test.cpp
  LIBS kavrelo_console_control kavrelo_console_testing)
add_dependencies(control_client_test KavreloService30)

kavrelo_test(logcache_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/logcache_test.cpp
  LIBS kavrelo_console_logcache kavrelo_console_testing)
add_dependencies(logcache_test KavreloService30)
