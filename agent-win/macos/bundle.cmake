# The application bundle on macOS: support-agent.app/Contents/MacOS/support-agent (the layout the
# updater looks for), its Info.plist, and at install the libraries that are not the system's
# copied into Contents/Frameworks with their install names pointing there. GStreamer's plugins
# are loaded at run time, so the ones the WebRTC stream uses are copied and fixed alike.
set(MACOS_BUNDLE_ID "ru.velmar.support-agent" CACHE STRING "bundle identifier of the macOS application")
set(MACOS_BUNDLE_NAME "Вельмар — Поддержка" CACHE STRING "name of the macOS application as the user sees it")

set_target_properties(support-agent PROPERTIES
  MACOSX_BUNDLE TRUE
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_LIST_DIR}/Info.plist.in
  MACOSX_BUNDLE_GUI_IDENTIFIER "${MACOS_BUNDLE_ID}"
  MACOSX_BUNDLE_BUNDLE_NAME "${MACOS_BUNDLE_NAME}"
  MACOSX_BUNDLE_EXECUTABLE_NAME support-agent
  MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}"
  MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}")

# Plugins of the stream: appsrc, capsfilter, h264parse, rtph264pay, rtpbin, webrtcbin with ICE,
# DTLS, SRTP and SCTP (data channels).
pkg_get_variable(GST_PLUGIN_DIR gstreamer-1.0 pluginsdir)
set(AGENT_GST_PLUGINS app coreelements videoparsersbad rtp rtpmanager webrtc nice dtls srtp sctp)

install(TARGETS support-agent BUNDLE DESTINATION .)
install(CODE "
  set(app \"\${CMAKE_INSTALL_PREFIX}/support-agent.app\")
  set(plugins)
  file(MAKE_DIRECTORY \"\${app}/Contents/Frameworks/gstreamer-1.0\")
  foreach(name ${AGENT_GST_PLUGINS})
    set(from \"${GST_PLUGIN_DIR}/libgst\${name}.dylib\")
    if(NOT EXISTS \"\${from}\")
      message(FATAL_ERROR \"GStreamer plugin \${from} is missing\")
    endif()
    file(COPY \"\${from}\" DESTINATION \"\${app}/Contents/Frameworks/gstreamer-1.0\")
    list(APPEND plugins \"\${app}/Contents/Frameworks/gstreamer-1.0/libgst\${name}.dylib\")
  endforeach()
  include(BundleUtilities)
  set(BU_CHMOD_BUNDLE_ITEMS ON)
  fixup_bundle(\"\${app}\" \"\${plugins}\" \"\")
  verify_app(\"\${app}\")
")
