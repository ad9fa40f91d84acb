# Shell commands ("exec") and the masking of secrets in command lines.
agent_module(agent_exec SOURCES exec.cpp DEPS base proto PkgConfig::RE2)
agent_test(exec_test SOURCES exec_test.cpp DEPS agent_exec LABELS concurrency)
# The dispatcher in the agent core calls runExec and redactCmdSecrets.
if(TARGET agent)
  target_link_libraries(agent PUBLIC agent_exec)
endif()
