# The received SMS the service listed and has not finished, kept under run/ so
# that the next start finishes them and leaves every other read SMS alone.
add_library(kavrelo_listedsms STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uListedSms.cpp)
target_include_directories(kavrelo_listedsms PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_listedsms PUBLIC kavrelo_base PRIVATE platform_files platform_users)

kavrelo_test(listedsms_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/listedsms_test.cpp
  LIBS kavrelo_listedsms kavrelo_testsupport)
