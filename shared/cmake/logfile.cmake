# The service log file's name and entry format, written by the service and read by the console.
add_library(kavrelo_logfile STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uLogFile.cpp)
target_include_directories(kavrelo_logfile PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_logfile PUBLIC kavrelo_base PRIVATE platform_root)

kavrelo_test(logfile_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/logfile_test.cpp
  LIBS kavrelo_logfile)
target_include_directories(logfile_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
