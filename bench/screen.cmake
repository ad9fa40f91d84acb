# screen: the dirty tracker against the machine's floors (memcmp, bare TurboJPEG encode, bare
# downscale) as ratios, and the X11 capture with the CPU share of a 24 fps stream. Run the
# capture part under a display: scripts/with-xvfb build/bench/screen_bench
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(X11 REQUIRED)
add_executable(screen_bench ${CMAKE_CURRENT_LIST_DIR}/screen_bench.cpp)
target_link_libraries(screen_bench PRIVATE agent benchmark::benchmark PkgConfig::TURBOJPEG X11::X11)
