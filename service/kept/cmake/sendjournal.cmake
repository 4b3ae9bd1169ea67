# The SMS handed to the modem and not yet answered, kept under run/ so that a
# stop, a kill or a crash loses none of them.
add_library(kavrelo_sendjournal STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uSendJournal.cpp)
target_include_directories(kavrelo_sendjournal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_sendjournal PUBLIC kavrelo_base platform_files PRIVATE platform_root)

kavrelo_test(sendjournal_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sendjournal_test.cpp
  LIBS kavrelo_sendjournal kavrelo_testsupport)
