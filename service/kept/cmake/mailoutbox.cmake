# Mail posted by the modem's event handlers, sent in order on a thread of its own
# and kept in a file until sent.
add_library(kavrelo_mailoutbox STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uMailOutbox.cpp)
target_include_directories(kavrelo_mailoutbox PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_mailoutbox PUBLIC kavrelo_base platform_files Threads::Threads)

kavrelo_test(mailoutbox_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mailoutbox_test.cpp
  LIBS kavrelo_mailoutbox)

kavrelo_benchmark(mailoutbox_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/mailoutbox_benchmark.cpp
  LIBS kavrelo_mailoutbox kavrelo_testsupport)
