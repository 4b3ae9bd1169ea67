# Control port: the console's resend, SIM lock and clear-log commands over TCP.
add_library(kavrelo_control STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uControlPort.cpp)
target_include_directories(kavrelo_control PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_control PUBLIC platform_net kavrelo_base kavrelo_control_protocol
                      PRIVATE platform_root platform_users)

kavrelo_test(control_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/control_test.cpp
  LIBS kavrelo_control platform_root platform_users)
