# Core foundation tests: byte buffers, APDUs, BER-TLV trees and the logger.
kelvanor_add_test(NAME foundation_core_bytes_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_bytes_test.cpp LIBS kelvanor_card)
kelvanor_add_test(NAME foundation_core_apdu_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_apdu_test.cpp LIBS kelvanor_card)
kelvanor_add_test(NAME foundation_core_asn1_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_asn1_test.cpp LIBS kelvanor_card)
kelvanor_add_test(NAME foundation_core_logger_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_logger_test.cpp LIBS kelvanor_card kelvanor_spdlog)
kelvanor_add_test(NAME foundation_core_trace_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_trace_test.cpp LIBS kelvanor_card)
kelvanor_add_test(NAME foundation_core_process_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_process_test.cpp LIBS kelvanor_card)
