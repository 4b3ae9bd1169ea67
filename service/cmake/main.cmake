# The main data module (lifecycle, timers, signals, routing between mail,
# modem and database), the service module and the service program.
add_library(kavrelo_dmmain STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/uDmMain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uDmMainMail.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uDmMainFeedback.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uDmMainReceived.cpp)
target_include_directories(kavrelo_dmmain PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_dmmain
  PUBLIC kavrelo_dbservice kavrelo_mail kavrelo_mailoutbox kavrelo_sendjournal kavrelo_sentsubjects kavrelo_leftalonesms kavrelo_statusbacklog kavrelo_control kavrelo_log kavrelo_modem kavrelo_pdu
         kavrelo_settings kavrelo_utils kavrelo_base
  PRIVATE kavrelo_launcher kavrelo_dbschema platform_eventlog platform_prompt platform_root
  PUBLIC platform_files)

add_library(kavrelo_service30 STATIC ${CMAKE_CURRENT_SOURCE_DIR}/uDmKavrelo30.cpp)
target_include_directories(kavrelo_service30 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_service30 PUBLIC kavrelo_dmmain platform_service PRIVATE platform_eventlog platform_prompt)

add_executable(KavreloService30 ${CMAKE_CURRENT_SOURCE_DIR}/KavreloService30.cpp)
target_link_libraries(KavreloService30 PRIVATE kavrelo_service30 platform_root platform_service)
install(TARGETS KavreloService30 RUNTIME DESTINATION bin COMPONENT service)

# The test rig: a temporary root, a SQLite database with its tables, the modem
# emulator as COM1, and mail in and out through real SMTP programs.
add_library(kavrelo_service_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/ServiceTesting.cpp)
target_include_directories(kavrelo_service_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(kavrelo_service_testing
  PUBLIC modem_emulator platform_odbc platform_odbc_testing kavrelo_settings kavrelo_logfile platform_registry
         kavrelo_testsupport platform_mail_testing
  PRIVATE kavrelo_dbschema kavrelo_pdu kavrelo_control_protocol)
target_compile_definitions(kavrelo_service_testing PRIVATE KAVRELO_TESTDATA="${KAVRELO_TESTDATA}")

kavrelo_test(dmmain_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/dmmain_test.cpp
  LIBS kavrelo_dmmain kavrelo_service_testing platform_registry)

# The real program as a child process, end to end.
kavrelo_test(service_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/service_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service)
target_compile_definitions(service_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(service_e2e_test KavreloService30)

# 1,000 mails from 8 parallel clients through the running program.
kavrelo_benchmark(service_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/service_benchmark.cpp
  LIBS kavrelo_service_testing platform_process)
if(TARGET service_benchmark)
  target_compile_definitions(service_benchmark PRIVATE KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
  add_dependencies(service_benchmark KavreloService30)
endif()

# The systemd unit, with the path the program is installed at: made when
# cmake --install runs, so --prefix is honoured.
set(KAVRELO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where cmake --install puts the systemd unit")
install(CODE "
  set(KAVRELO_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/bin/KavreloService30\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/kavrelo30.service.in\" \"${CMAKE_CURRENT_BINARY_DIR}/kavrelo30.service\" @ONLY)
" COMPONENT service)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavrelo30.service DESTINATION ${KAVRELO_SYSTEMD_UNIT_DIR} COMPONENT service)

# The polkit rule that lets the group kavrelo start, stop and restart the unit
# (the console's systemctl calls). polkit reads /usr/share/polkit-1/rules.d and
# /etc/polkit-1/rules.d only, not /usr/local/share: with another prefix name
# one of those, e.g. -DKAVRELO_POLKIT_RULES_DIR=/usr/share/polkit-1/rules.d.
set(KAVRELO_POLKIT_RULES_DIR "share/polkit-1/rules.d" CACHE STRING "Where cmake --install puts the polkit rule")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/49-kavrelo30.rules DESTINATION ${KAVRELO_POLKIT_RULES_DIR} COMPONENT service)

# The program behind a mail server: envelope recipients, notices and what a
# strict relay accepts.
kavrelo_test(envelope_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/envelope_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service platform_mail)
target_compile_definitions(envelope_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(envelope_e2e_test KavreloService30)

# The polkit rule as cmake --install leaves it, judged request by request.
add_test(NAME PolkitRule
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/polkit-rule-test ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/polkit_rule_test.js ${KAVRELO_POLKIT_RULES_DIR})

# The program while its PostgreSQL server is stopped and started again: a
# server of the test's own, from scripts/pg-throwaway.
kavrelo_test(dbrecovery_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/dbrecovery_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service)
target_compile_definitions(dbrecovery_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>"
  KAVRELO_PG_THROWAWAY="${CMAKE_SOURCE_DIR}/scripts/pg-throwaway")
add_dependencies(dbrecovery_e2e_test KavreloService30)

# The program and its files in run/: unreadable, unsound or large ones, and
# the sends the modem gave up.
kavrelo_test(runfiles_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/runfiles_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service)
target_compile_definitions(runfiles_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(runfiles_e2e_test KavreloService30)

# Every file the program keeps across runs, and its log, when what stands
# there is a link, a folder, a cut line, garbage or absurd values.
kavrelo_test(keptfiles_e2e_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/keptfiles_e2e_test.cpp
  LIBS kavrelo_service_testing platform_process platform_service platform_files)
target_compile_definitions(keptfiles_e2e_test PRIVATE
  KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>"
  KAVRELO_FULL_DISK_SHIM="$<TARGET_FILE:kavrelo_full_disk_shim>")
add_dependencies(keptfiles_e2e_test KavreloService30 kavrelo_full_disk_shim)
