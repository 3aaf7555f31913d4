# The admin endpoint's request handling: any bytes a client may send, routed and answered.
halvora_fuzz(admin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_fuzz.cpp
  DEPS halvora_daemon
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/corpus/admin)
