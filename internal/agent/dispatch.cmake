# Command dispatch (Handle and its handlers), system information and uploads to the Desktop.
target_sources(agent PRIVATE dispatch.cpp sysinfo.cpp upload.cpp)
target_link_libraries(agent PUBLIC agent_exec)
agent_test(dispatch_test SOURCES dispatch_test.cpp upload_test.cpp DEPS agent LABELS concurrency)
