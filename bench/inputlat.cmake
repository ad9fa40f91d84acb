# inputlat: input latency with the real X injector (message in → XTest call returned), and a
# one-second burst of moves through the coalescing queue. Run under scripts/with-xvfb.
if(AGENT_PLATFORM STREQUAL "x11")
  add_executable(inputlat_bench ${CMAKE_CURRENT_LIST_DIR}/inputlat_bench.cpp)
  target_link_libraries(inputlat_bench PRIVATE agent benchmark::benchmark)
endif()
