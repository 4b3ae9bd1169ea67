# PDU codec: number-base converter, SMS-SUBMIT builder, GSM 7-bit alphabet (and
# the modem line's character maps beside it),
# SMS-DELIVER and status-report decoder. Pure code.

add_library(kavrelo_pdu STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/uBaseSwitcher.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/u7bitAlphabet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uPduCreator.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uDmPDUMetadata.cpp)
target_include_directories(kavrelo_pdu PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavrelo_pdu PUBLIC kavrelo_base kavrelo_pdu_records)

kavrelo_test(pdu_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/base_switcher_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/alphabet_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/pdu_creator_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/pdu_decoder_test.cpp
  LIBS kavrelo_pdu)

kavrelo_benchmark(pdu_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pdu_benchmark.cpp
  LIBS kavrelo_pdu)

# The decoder under libFuzzer; needs clang (scripts/fuzz configures such a build).
option(KAVRELO_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(KAVRELO_FUZZ)
  add_executable(pdu_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/tests/pdu_fuzz.cpp)
  target_compile_options(pdu_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(pdu_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(pdu_fuzz PRIVATE kavrelo_pdu)
endif()
