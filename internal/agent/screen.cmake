# Relay screen stream: dirty-region tracking and JPEG encoding (TurboJPEG, straight from BGRX
# rows), the capture of the main display with its tool fallback, and the paced stream task.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_sources(agent PRIVATE dirty.cpp screen.cpp screen_scale.cpp)
target_link_libraries(agent PRIVATE PkgConfig::TURBOJPEG)
if(AGENT_PLATFORM STREQUAL "x11")
  find_package(X11 REQUIRED)
  target_sources(agent PRIVATE screen_x11.cpp)
  # DAMAGE (with XFixes regions) tells the tracker what was drawn between two captures.
  target_link_libraries(agent PRIVATE X11::X11 X11::Xext X11::Xdamage X11::Xfixes)
else()
  # CoreGraphics and ImageIO through their C interfaces; libobjc for the autorelease pools.
  target_sources(agent PRIVATE screen_darwin.cpp)
  target_link_libraries(agent PRIVATE "-framework ApplicationServices" "-framework ImageIO"
                        "-framework CoreFoundation" objc)
endif()

# The tracker, the capture logic against a substitute platform layer, and the stream task on a
# fake clock.
agent_test(screen_test SOURCES dirty_test.cpp screen_test.cpp stream_test.cpp
           DEPS agent PkgConfig::TURBOJPEG LABELS concurrency)
if(AGENT_PLATFORM STREQUAL "x11")
  # The real capture of pictures drawn on a virtual X server.
  agent_test(screen_x11_test SOURCES screen_x11_test.cpp DEPS agent PkgConfig::TURBOJPEG X11::X11
             LABELS concurrency X11)
endif()
