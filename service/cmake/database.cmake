# The service's database module: messages, ids, and the loaded commands, users and groups.
add_library(kavrelo_dbservice STATIC ${CMAKE_CURRENT_SOURCE_DIR}/udmDatabase.cpp)
target_include_directories(kavrelo_dbservice PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_dbservice PUBLIC platform_odbc kavrelo_settings kavrelo_utils kavrelo_base PRIVATE kavrelo_dbrows)

kavrelo_test(dbservice_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/dbservice_test.cpp
  LIBS kavrelo_dbservice kavrelo_dbschema platform_odbc_testing
  PROPERTIES FIXTURES_REQUIRED postgresql)

kavrelo_benchmark(dbservice_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/dbservice_benchmark.cpp
  LIBS kavrelo_dbservice kavrelo_dbschema platform_odbc_testing)
