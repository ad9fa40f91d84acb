# WebRTC screen streams: the agent's registry and gates (webrtc.cpp, in the core's sources); the
# stream itself is internal/webrtcstream.
target_link_libraries(agent PUBLIC webrtcstream)
agent_test(webrtc_test SOURCES webrtc_test.cpp DEPS agent LABELS concurrency)
