# The administrator's table-creation program, on the shared schema code.
add_executable(kavrelo-create-tables ${CMAKE_CURRENT_SOURCE_DIR}/kavrelo-create-tables.cpp)
target_link_libraries(kavrelo-create-tables PRIVATE kavrelo_dbschema)
install(TARGETS kavrelo-create-tables RUNTIME DESTINATION bin)
