# The transports' own formats as a peer can write them: TCP hello and frame stream, and the
# shared-memory ring as another process may leave it.
halvora_fuzz(tcp_frames
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_frames_fuzz.cpp
  DEPS halvora_transport
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/tcp_frames)
halvora_fuzz(shm_ring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shm_ring_fuzz.cpp
  DEPS halvora_transport
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/shm_ring)
