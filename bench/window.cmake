# window: one push of the agent's state to the support window, unchanged and changed, and
# the bridge's share of it; window_idle.sh measures the idle program's CPU and memory.
add_executable(window_bench window_bench.cpp)
target_link_libraries(window_bench PRIVATE agentwin benchmark::benchmark)
