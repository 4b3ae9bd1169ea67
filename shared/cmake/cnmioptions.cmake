# The modem's indication values as the console offers them: options, current
# values, item and help texts.
add_library(kavrelo_cnmi STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uCNMIOptions.cpp)
target_include_directories(kavrelo_cnmi PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

kavrelo_test(cnmioptions_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cnmioptions_test.cpp
  LIBS kavrelo_cnmi)
