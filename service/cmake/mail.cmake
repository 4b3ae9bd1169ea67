# Mail module: the service's SMTP server and the sending of its own mail.
add_library(kavrelo_mail STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uDmMail.cpp)
target_include_directories(kavrelo_mail PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_mail PUBLIC platform_mail kavrelo_base kavrelo_settings PRIVATE kavrelo_utils platform_net)

kavrelo_test(mail_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mail_test.cpp
  LIBS kavrelo_mail kavrelo_settings platform_mail_testing PkgConfig::GMIME)
