# The status changes the database has not taken, kept under run/ so that a
# stop, a kill or a crash loses none of them.
add_library(kavrelo_statusbacklog STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uStatusBacklog.cpp)
target_include_directories(kavrelo_statusbacklog PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_statusbacklog PUBLIC kavrelo_base platform_files)

kavrelo_test(statusbacklog_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/statusbacklog_test.cpp
  LIBS kavrelo_statusbacklog kavrelo_testsupport)
