# Relay message decode/encode against bare Boost.JSON (and Base64 against OpenSSL's).
add_executable(proto_bench ${CMAKE_CURRENT_LIST_DIR}/proto_bench.cpp)
target_link_libraries(proto_bench PRIVATE proto OpenSSL::Crypto benchmark::benchmark benchmark::benchmark_main)
