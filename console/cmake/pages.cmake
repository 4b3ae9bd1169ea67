# The console's pages: settings, log, inbox and outbox, users, groups and
# commands, the member picker and the message viewers, with the log cache and
# the control-port client under them.
add_library(kavrelo_console_control STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uControlClient.cpp)
target_include_directories(kavrelo_console_control PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_console_control PUBLIC platform_net kavrelo_control_protocol)

add_library(kavrelo_console_logcache STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uLogCache.cpp)
target_include_directories(kavrelo_console_logcache PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_console_logcache PUBLIC kavrelo_logfile)

target_sources(kavrelo_console PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/uAccountsPages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uCommandsPage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uEditGroupUsersDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uGridSelection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uLogPage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uLogTableModel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uMailForwardingOptionsDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uMessagePages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uSettingsPages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uViewInboxMailForm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uViewLogMessageForm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uViewOutboxMailForm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uViewerParts.cpp)
target_link_libraries(kavrelo_console PUBLIC kavrelo_console_control kavrelo_console_logcache)

# The real service beside the console's tests.
add_library(kavrelo_console_service_testing INTERFACE)
target_include_directories(kavrelo_console_service_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(kavrelo_console_service_testing INTERFACE kavrelo_service_testing platform_process
                      platform_service)
target_compile_definitions(kavrelo_console_service_testing INTERFACE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")

kavrelo_test(control_client_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/control_client_test.cpp
  LIBS kavrelo_console_control kavrelo_console_service_testing)
add_dependencies(control_client_test KavreloService30)

kavrelo_test(logcache_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/logcache_test.cpp
  LIBS kavrelo_console_logcache kavrelo_console_service_testing)
add_dependencies(logcache_test KavreloService30)

kavrelo_qtest(ConsoleLogPage SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/logpage_test.cpp
  LIBS kavrelo_console_service_testing)
add_dependencies(ConsoleLogPage KavreloService30)

kavrelo_qtest(ConsoleLogWindow THREADED SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/logwindow_test.cpp)

kavrelo_qtest(ConsoleSettingsPages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/settingspages_test.cpp)

kavrelo_qtest(ConsoleMessagePages THREADED SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/messagepages_test.cpp)

kavrelo_qtest(ConsoleAccountsPages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/accountspages_test.cpp)

# The log page on a 50 MB log: the first reading and a refresh after one entry.
kavrelo_benchmark(logpage_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/logpage_benchmark.cpp
  LIBS kavrelo_console_testing)
if(TARGET logpage_benchmark)
  set_target_properties(logpage_benchmark PROPERTIES AUTOMOC ON)
endif()
