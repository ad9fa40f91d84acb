# agent: "download" answered through Handle, against reading the same file with read(2).
add_executable(agent_dispatch_bench agent_dispatch_bench.cpp)
target_link_libraries(agent_dispatch_bench PRIVATE agent benchmark::benchmark)
