# The decoded-PDU records, shared by the modem stack and the service.
add_library(kavrelo_pdu_records INTERFACE)
target_include_directories(kavrelo_pdu_records INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
