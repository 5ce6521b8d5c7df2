// X11 helpers for the benchmark, so that it needs no window manager:
//   xwindow map-time TITLE OUTPUT -- CMD [ARGS...]
//       starts CMD (standard output and error to OUTPUT) and prints "<ms> <pid>": the time
//       from just before exec to the MapNotify of a top-level window named TITLE. CMD keeps
//       running when this returns.
//   xwindow close TITLE    sends WM_DELETE_WINDOW, as a window manager's close button does
//   xwindow state TITLE    prints "viewable", "unmapped" or "none"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> window_name(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    std::string name(reinterpret_cast<char*>(data), count);
    XFree(data);
    return name;
  }
  char* plain = nullptr;
  if (XFetchName(display, window, &plain) && plain) {
    std::string name(plain);
    XFree(plain);
    return name;
  }
  return std::nullopt;
}

std::vector<Window> windows_named(Display* display, const std::string& title) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
    return found;
  for (unsigned int i = 0; i < count; ++i)
    if (window_name(display, children[i]) == title) found.push_back(children[i]);
  if (children) XFree(children);
  return found;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) &&
         attributes.map_state == IsViewable;
}

int map_time(Display* display, const std::string& title, const char* output, char** argv) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  auto started = Clock::now();
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    int out = open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    close(ConnectionNumber(display));
    execvp(argv[0], argv);
    _exit(127);
  }
  auto deadline = started + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "xwindow: the program ended before its window \"%s\" was mapped\n",
                   title.c_str());
      std::printf("- %d\n", static_cast<int>(child));
      return 4;
    }
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      auto at = Clock::now();
      if (window_name(display, event.xmap.window) != title) continue;
      std::printf("%.1f %d\n", std::chrono::duration<double, std::milli>(at - started).count(),
                  static_cast<int>(child));
      return 0;
    }
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    poll(&entry, 1, 100);
  }
  std::fprintf(stderr, "xwindow: no window \"%s\" mapped within 60 s\n", title.c_str());
  std::printf("- %d\n", static_cast<int>(child));
  return 1;
}

int close_window(Display* display, const std::string& title) {
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  int sent = 0;
  for (Window window : windows_named(display, title)) {
    if (!viewable(display, window)) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    ++sent;
  }
  XSync(display, False);
  return sent > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  std::string command = argv[1], title = argv[2];
  int status = 2;
  if (command == "map-time" && argc >= 6 && std::strcmp(argv[4], "--") == 0) {
    status = map_time(display, title, argv[3], argv + 5);
  } else if (command == "close") {
    status = close_window(display, title);
  } else if (command == "state") {
    const char* state = "none";
    // GDK names its unmapped client-leader window after the program too.
    for (Window window : windows_named(display, title))
      if (viewable(display, window)) state = "viewable";
      else if (std::strcmp(state, "none") == 0) state = "unmapped";
    std::printf("%s\n", state);
    status = 0;
  }
  XCloseDisplay(display);
  return status;
}
