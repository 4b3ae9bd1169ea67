# A GSM modem on a pseudo-terminal: a library for tests and a program for demonstrations.
add_library(modem_emulator STATIC ${CMAKE_CURRENT_SOURCE_DIR}/emulator/ModemEmulator.cpp)
target_include_directories(modem_emulator PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/emulator)
target_link_libraries(modem_emulator PUBLIC platform_root platform_serial PRIVATE util Threads::Threads)

add_executable(kavrelo-modem-emulator ${CMAKE_CURRENT_SOURCE_DIR}/emulator/main.cpp)
target_link_libraries(kavrelo-modem-emulator PRIVATE modem_emulator)

kavrelo_test(modem_emulator_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/modem_emulator_test.cpp
  LIBS modem_emulator platform_serial)

# The program as a demonstration runs it, without a terminal.
kavrelo_test(emulator_program_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/emulator_program_test.cpp
  LIBS platform_process modem_emulator platform_serial)
target_compile_definitions(emulator_program_test PRIVATE
  KAVRELO_EMULATOR_PROGRAM="$<TARGET_FILE:kavrelo-modem-emulator>")
add_dependencies(emulator_program_test kavrelo-modem-emulator)
