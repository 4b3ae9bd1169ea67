# Text helpers: UTF-8 and date-time texts, used by every other module.
add_library(kavrelo_text STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/uUtf8.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uDateTime.cpp)
target_include_directories(kavrelo_text PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

kavrelo_test(text_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_test.cpp
  LIBS kavrelo_text)
