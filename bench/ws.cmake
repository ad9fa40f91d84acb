# WebSocket client: masking, receiving a 16 MiB message, sending 200 KB messages to node's ws.
# bench/ws_compare.sh runs the send benchmark against node's own client and prints ratios.
add_executable(ws_bench ${CMAKE_CURRENT_LIST_DIR}/ws_bench.cpp)
target_link_libraries(ws_bench PRIVATE ws ws_testing benchmark::benchmark)
