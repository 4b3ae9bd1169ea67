# The service log: the log file with its rotation and clearing, and the event log.
add_library(kavrelo_log STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uServiceLog.cpp)
target_include_directories(kavrelo_log PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_log PUBLIC kavrelo_base kavrelo_logfile PRIVATE platform_root platform_files platform_eventlog)

kavrelo_test(servicelog_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/servicelog_test.cpp
  LIBS kavrelo_log platform_eventlog kavrelo_testsupport)
target_include_directories(servicelog_test PRIVATE ${PROJECT_SOURCE_DIR}/shared/tests)
