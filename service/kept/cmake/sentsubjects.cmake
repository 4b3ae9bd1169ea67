# The mails whose subject numbers got their SMS, kept under run/ for a day, so
# a mail handed over in several deliveries sends them once.
add_library(kavrelo_sentsubjects STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uSentSubjects.cpp)
target_include_directories(kavrelo_sentsubjects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_sentsubjects PUBLIC kavrelo_base platform_files PRIVATE platform_mail)

kavrelo_test(sentsubjects_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sentsubjects_test.cpp
  LIBS kavrelo_sentsubjects kavrelo_testsupport)
