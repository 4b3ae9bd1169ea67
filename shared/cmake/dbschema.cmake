# The database schema and table creation, shared by the console, the service's
# tests and the run script (through kavrelo-create-tables).
add_library(kavrelo_dbschema STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uCreateTables.cpp)
target_include_directories(kavrelo_dbschema PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_dbschema PUBLIC platform_odbc PRIVATE platform_root)

kavrelo_test(createtables_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/createtables_test.cpp
  LIBS kavrelo_dbschema platform_odbc_testing
  PROPERTIES FIXTURES_REQUIRED postgresql)
target_compile_definitions(createtables_test PRIVATE
  KAVRELO_CREATE_TABLES_PROGRAM="$<TARGET_FILE:kavrelo-create-tables>")
add_dependencies(createtables_test kavrelo-create-tables)
