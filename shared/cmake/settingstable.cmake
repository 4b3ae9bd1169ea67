# The README's table of settings, printed from the settings unit's own table;
# the settings test compares it with the README.
add_executable(kavrelo-settings-table ${CMAKE_CURRENT_SOURCE_DIR}/tools/kavrelo-settings-table.cpp)
target_link_libraries(kavrelo-settings-table PRIVATE kavrelo_settings)
