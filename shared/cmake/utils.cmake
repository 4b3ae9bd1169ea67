# Rows of commands, users and groups, and the text routines both programs share.
add_library(kavrelo_utils STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uKavreloUtils.cpp)
target_include_directories(kavrelo_utils PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_utils PUBLIC kavrelo_base)

kavrelo_test(utils_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/utils_test.cpp
  LIBS kavrelo_utils)
