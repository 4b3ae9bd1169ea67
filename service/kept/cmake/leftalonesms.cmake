# The read SMS on the SIM that are not the gateway's, and the one being
# handled, kept under run/ so that every start finishes the gateway's own and
# leaves the others alone.
add_library(kavrelo_leftalonesms STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uLeftAloneSms.cpp)
target_include_directories(kavrelo_leftalonesms PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_leftalonesms PUBLIC kavrelo_base platform_files)

kavrelo_test(leftalonesms_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/leftalonesms_test.cpp
  LIBS kavrelo_leftalonesms kavrelo_testsupport)
