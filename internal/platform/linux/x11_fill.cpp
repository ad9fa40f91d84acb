// A test tool: fills rectangles on the root window of $DISPLAY, so tests outside this folder
// can draw on a virtual X server without X headers of their own.
//   x11_fill [x y w h 0xRRGGBB]...   exit status 0 once the server has drawn them all
#include <X11/Xlib.h>

#include <cstdlib>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d || (argc - 1) % 5 != 0) return 1;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (int i = 1; i + 4 < argc; i += 5) {
    auto arg = [&](int k) { return std::strtol(argv[i + k], nullptr, 0); };
    XSetForeground(d, gc, static_cast<unsigned long>(arg(4)));  // 24-bit TrueColor: the pixel value
    XFillRectangle(d, root, gc, int(arg(0)), int(arg(1)), unsigned(arg(2)), unsigned(arg(3)));
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
