# DDS-Security generic messages and data holders from untrusted bytes, seeded from the captured
# Fast DDS handshake (whole datagrams: every DATA payload in them is fed to the decoder) and
# from small holders of our own.
halvora_fuzz(dds_security_generic_message
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dds_security_generic_message_fuzz.cpp
  DEPS halvora_dds_security
  SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/security
        ${CMAKE_CURRENT_LIST_DIR}/seeds/dds_security_generic_message)
halvora_fuzz(dds_security_token
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dds_security_token_fuzz.cpp
  DEPS halvora_dds_security
  SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/security
        ${CMAKE_CURRENT_LIST_DIR}/seeds/dds_security_token)
# The secure builtin endpoints fed datagrams: seeded from the captured handshake (whole
# datagrams) and from record sequences that run a handshake across several datagrams.
halvora_fuzz(dds_security_stack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dds_security_stack_fuzz.cpp
  DEPS halvora_dds_security
  SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/security
        ${CMAKE_CURRENT_LIST_DIR}/seeds/dds_security_stack)
