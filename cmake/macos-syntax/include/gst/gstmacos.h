// Stand-in of the macOS syntax pass (scripts/check-macos-syntax): <gst/gst.h> includes this on
// macOS, where GStreamer's builds install it; Debian's packages do not have it.
#ifndef MACOS_SYNTAX_GSTMACOS_H
#define MACOS_SYNTAX_GSTMACOS_H
G_BEGIN_DECLS
typedef int (*GstMainFunc)(int argc, char** argv);
typedef int (*GstMainFuncSimple)(gpointer user_data);
int gst_macos_main(GstMainFunc main_func, int argc, char** argv);
int gst_macos_main_simple(GstMainFuncSimple main_func, gpointer user_data);
G_END_DECLS
#endif
