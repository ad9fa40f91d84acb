# WebRTC video: encode, conversion, the source's CPU share and glass-to-glass latency (X11 only).
if(TARGET webrtcstream_testing)
  add_executable(webrtc_bench ${CMAKE_CURRENT_LIST_DIR}/webrtc_bench.cpp)
  target_link_libraries(webrtc_bench PRIVATE webrtcstream_testing benchmark::benchmark)
endif()
