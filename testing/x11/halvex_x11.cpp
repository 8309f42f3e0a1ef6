// What a window manager would do, for tests on a bare X server (Xvfb runs none):
//
//   halvex-x11 find TITLE        prints the id of the top-level window titled TITLE (exit 1: none)
//   halvex-x11 mapped TITLE      prints "mapped" or "unmapped" (exit 1: no such window)
//   halvex-x11 close TITLE       asks the window to close, as a title bar's close button does
//                                (WM_DELETE_WINDOW); exit 1 when there is no such window
//   halvex-x11 size TITLE        prints the window's inner size as WIDTHxHEIGHT
//   halvex-x11 min-size TITLE    prints the minimum size the window asks for (WM_NORMAL_HINTS) as
//                                WIDTHxHEIGHT; exit 1 when it asks for none
//   halvex-x11 screenshot FILE   writes the whole screen to FILE as PNG
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace {

struct Display_ {
  Display* d = XOpenDisplay(nullptr);
  ~Display_() {
    if (d != nullptr) XCloseDisplay(d);
  }
};

std::optional<std::string> title_of(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

// Depth-first over the whole tree: GTK's toplevels are children of the root without a manager.
std::optional<Window> find(Display* d, Window under, const std::string& title) {
  if (auto t = title_of(d, under); t && *t == title) return under;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, under, &root, &parent, &children, &n) == 0) return std::nullopt;
  std::vector<Window> list(children, children + n);
  if (children != nullptr) XFree(children);
  for (Window child : list) {
    if (auto found = find(d, child, title)) return found;
  }
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr, "usage: halvex-x11 find|mapped|close|size|min-size TITLE | screenshot FILE.png\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string verb = argv[1];
  Display_ display;
  if (display.d == nullptr) {
    std::fprintf(stderr, "halvex-x11: cannot open the display\n");
    return 1;
  }
  Display* d = display.d;
  const Window root = DefaultRootWindow(d);
  if (verb == "screenshot") {
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, root, &attrs);
    cairo_surface_t* surface = cairo_xlib_surface_create(d, root, attrs.visual, attrs.width, attrs.height);
    const cairo_status_t status = cairo_surface_write_to_png(surface, argv[2]);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "halvex-x11: cannot write %s: %s\n", argv[2], cairo_status_to_string(status));
      return 1;
    }
    return 0;
  }
  if (verb != "find" && verb != "mapped" && verb != "close" && verb != "size" && verb != "min-size") return usage();
  const auto window = find(d, root, argv[2]);
  if (!window) {
    std::fprintf(stderr, "halvex-x11: no window titled %s\n", argv[2]);
    return 1;
  }
  if (verb == "find") {
    std::printf("0x%lx\n", *window);
  } else if (verb == "mapped") {
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, *window, &attrs);
    std::printf("%s\n", attrs.map_state == IsViewable ? "mapped" : "unmapped");
  } else if (verb == "size") {
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, *window, &attrs);
    std::printf("%dx%d\n", attrs.width, attrs.height);
  } else if (verb == "min-size") {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, *window, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) {
      std::fprintf(stderr, "halvex-x11: %s asks for no minimum size\n", argv[2]);
      return 1;
    }
    std::printf("%dx%d\n", hints.min_width, hints.min_height);
  } else {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, *window, False, NoEventMask, &event);
    XFlush(d);
  }
  return 0;
}
