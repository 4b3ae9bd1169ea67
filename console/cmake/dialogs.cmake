# The console's dialogs: send SMS, the user, group and command editors with the
# arguments legend and the user list the group and command editors share, and
# the modem indication settings.
target_sources(kavrelo_console PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/uArgumentsHelpDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uEditCommandDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uEditGroupDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uEditUserDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uEditorRules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uModemSettingsDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uPhoneField.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uSendSMSDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uUserListBox.cpp)
target_link_libraries(kavrelo_console PUBLIC kavrelo_cnmi PRIVATE platform_mail)

# The editors' rules against a real SQLite database, whole error texts and rows.
kavrelo_qtest(ConsoleEditors
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/editors_test.cpp
  LIBS kavrelo_service_testing)
# The send and modem dialogs, also against the running service and the modem emulator.
kavrelo_qtest(ConsoleSendAndModem
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/send_modem_test.cpp
  LIBS kavrelo_service_testing)
target_compile_definitions(ConsoleSendAndModem PRIVATE KAVRELO_SERVICE_PROGRAM="$<TARGET_FILE:KavreloService30>")
add_dependencies(ConsoleSendAndModem KavreloService30)

# Pictures of every dialog (scripts/screenshots runs it under Xvfb).
add_executable(console-dialog-screenshots ${CMAKE_CURRENT_SOURCE_DIR}/tests/dialog_screenshots.cpp)
set_target_properties(console-dialog-screenshots PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(console-dialog-screenshots PRIVATE kavrelo_console_testing)
