# Settings record and signal values in the machine-wide settings store.
add_library(kavrelo_settings STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uSettings.cpp)
target_include_directories(kavrelo_settings PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_settings PUBLIC platform_registry PRIVATE platform_root)

kavrelo_test(settings_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_test.cpp
  LIBS kavrelo_settings platform_registry platform_root)
target_compile_definitions(settings_test PRIVATE
  KAVRELO_SETTINGS_TABLE_PROGRAM="$<TARGET_FILE:kavrelo-settings-table>" KAVRELO_README="${PROJECT_SOURCE_DIR}/README.md")
add_dependencies(settings_test kavrelo-settings-table)
