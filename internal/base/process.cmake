# Child processes: spawning in a process group, output pipes, group kill.
target_sources(base PRIVATE process.cpp)
agent_test(process_test SOURCES process_test.cpp DEPS base LABELS concurrency)
