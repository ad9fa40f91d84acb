# Large uploads to object storage (packing with libzip, part PUTs with libcurl) and the
# foreground-application watch (its X11 reader talks XCB: errors as values, no process-wide
# Xlib handlers).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(CURL REQUIRED)
target_sources(agent PRIVATE large_upload.cpp zip_pack.cpp s3_upload.cpp)
target_link_libraries(agent PRIVATE PkgConfig::LIBZIP CURL::libcurl)
if(AGENT_PLATFORM STREQUAL "x11")
  find_package(X11 REQUIRED)
  target_sources(agent PRIVATE window_watch_x11.cpp)
  target_link_libraries(agent PRIVATE X11::xcb)
endif()
agent_test(large_upload_test SOURCES large_upload_test.cpp DEPS agent CURL::libcurl OpenSSL::Crypto LABELS concurrency)
