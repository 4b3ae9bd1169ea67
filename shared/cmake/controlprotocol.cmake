# The control protocol's port and framing, spoken by the service's control port and the console's client.
add_library(kavrelo_control_protocol INTERFACE)
target_include_directories(kavrelo_control_protocol INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
