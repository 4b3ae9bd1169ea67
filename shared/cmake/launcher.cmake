# Starts the program of an SMS command from its argument pattern and the received message.
add_library(kavrelo_launcher STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uCommandLauncher.cpp)
target_include_directories(kavrelo_launcher PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_launcher PUBLIC kavrelo_utils PRIVATE platform_process)

kavrelo_test(launcher_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/launcher_test.cpp
  LIBS kavrelo_launcher)
