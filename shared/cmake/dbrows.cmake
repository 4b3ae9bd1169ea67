# Rows of Commands, Users and Groups read into their records, for both database modules.
add_library(kavrelo_dbrows STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uDbRows.cpp)
target_include_directories(kavrelo_dbrows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_dbrows PUBLIC platform_odbc kavrelo_utils PRIVATE kavrelo_base)
