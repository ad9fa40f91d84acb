# exec: one shell command answered end to end, against the bare spawn of the shell.
add_executable(exec_bench exec_bench.cpp)
target_link_libraries(exec_bench PRIVATE agent_exec benchmark::benchmark)
