# PDU codec: number-base converter, SMS-SUBMIT builder, GSM 7-bit alphabet,
# SMS-DELIVER and status-report decoder. Pure code.

# The decoded-PDU records, shared by the modem stack and the service.
add_library(kavrelo_pdu_records INTERFACE)
target_include_directories(kavrelo_pdu_records INTERFACE ${CMAKE_SOURCE_DIR}/shared)
