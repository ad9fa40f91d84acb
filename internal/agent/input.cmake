# Remote input (the interpreter and the native injection below it) and the clipboard.
target_sources(agent PRIVATE input.cpp clipboard.cpp)
if(AGENT_PLATFORM STREQUAL "x11")
  find_package(X11 REQUIRED)
  target_sources(agent PRIVATE input_x11.cpp clipboard_x11.cpp)
  target_link_libraries(agent PUBLIC X11::X11 X11::Xtst X11::xcb)
else()
  target_sources(agent PRIVATE input_darwin.mm clipboard_darwin.cpp)
endif()

# The interpreter against a recording native layer, the clipboard against stand-in tools, and
# the agent's held-input bookkeeping.
agent_test(input_test SOURCES input_test.cpp clipboard_test.cpp DEPS agent LABELS concurrency)
if(AGENT_PLATFORM STREQUAL "x11")
  # Real injection, watched by an X client of the test's own, and xclip, on a virtual X server.
  agent_test(input_x11_test SOURCES input_x11_test.cpp DEPS agent X11::X11 LABELS concurrency X11)
endif()
