# The console on a PostgreSQL server of its own that stops and starts again.
kavrelo_qtest(ConsoleReconnect THREADED SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/reconnect_test.cpp)
target_compile_definitions(ConsoleReconnect PRIVATE KAVRELO_PG_THROWAWAY="${CMAKE_SOURCE_DIR}/scripts/pg-throwaway")
