# The service's log entry point, shared by every module the main data module creates.
add_library(kavrelo_logproc INTERFACE)
target_include_directories(kavrelo_logproc INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
