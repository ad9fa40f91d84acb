# Remote input (the interpreter and the native injection below it) and the clipboard: a library
# of their own, which the agent core links.
agent_module(agent_input SOURCES input.cpp clipboard.cpp DEPS base proto)
if(AGENT_PLATFORM STREQUAL "x11")
  find_package(X11 REQUIRED)
  target_sources(agent_input PRIVATE input_x11.cpp clipboard_x11.cpp)
  target_link_libraries(agent_input PUBLIC X11::X11 X11::Xtst X11::xcb)
else()
  target_sources(agent_input PRIVATE input_darwin.mm clipboard_darwin.cpp)
  target_link_libraries(agent_input PUBLIC "-framework ApplicationServices")
endif()
target_sources(agent PRIVATE input_agent.cpp)
target_link_libraries(agent PUBLIC agent_input)

# The interpreter against a recording native layer, the clipboard against stand-in tools, and
# the agent's held-input bookkeeping.
agent_test(input_test SOURCES input_test.cpp clipboard_test.cpp DEPS agent LABELS concurrency)
if(AGENT_PLATFORM STREQUAL "x11")
  # Real injection, watched by an X client of the test's own, and xclip, on a virtual X server.
  agent_test(input_x11_test SOURCES input_x11_test.cpp DEPS agent X11::X11 LABELS concurrency X11)
endif()
# Input messages from anywhere, through the interpreter onto a checking native layer. Seeds:
# input_fuzz_corpus/ (one input message per file).
agent_fuzz(input_fuzz SOURCES input_fuzz.cpp DEPS agent_input)
