# Modem driver: AT command queue, response parser with error texts, the
# driver with its reader and writer threads, SIM PIN and PUK handling.
add_library(kavrelo_modem STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/uCommandList.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uGSMModemError.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uCommandParse.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Component_Encrypter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uEnterPINDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uEnterPUKDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uModemPort.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uGSMModem.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uGSMModemPin.cpp)
target_include_directories(kavrelo_modem PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_modem
  PUBLIC kavrelo_pdu kavrelo_base platform_prompt
  PRIVATE kavrelo_settings kavrelo_utils platform_serial Threads::Threads)

# Pure parts: the queue, the parser, the error texts, the scrambler, the line splitter.
kavrelo_test(modem_units_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/command_list_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/command_parse_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/encrypter_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/line_splitter_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/secret_mask_test.cpp
  LIBS kavrelo_modem)

# The driver through the real serial layer against the emulator.
kavrelo_test(modem_driver_test THREADED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/modem_driver_test.cpp
  LIBS kavrelo_modem kavrelo_settings modem_emulator platform_serial platform_root)

kavrelo_benchmark(modem_driver_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/modem_driver_benchmark.cpp
  LIBS kavrelo_modem kavrelo_settings modem_emulator platform_root)
