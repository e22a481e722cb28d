// Prints one line per event of a top-level window, with CLOCK_MONOTONIC seconds:
//   map <time> <window> <title>      a top-level window was mapped (shown)
//   unmap <time> <window>            it was unmapped or destroyed
//   title <time> <window> <title>    its title changed
// "ready" is printed once the root window is watched, so that nothing shown later is missed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Atom netWmName;
Atom utf8String;

std::string titleOf(Display* dpy, Window w)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, netWmName, 0, 4096, False, utf8String, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

int ignoreErrors(Display*, XErrorEvent*)
{
    return 0; // a window may be gone by the time its title is asked for
}

} // namespace

int main()
{
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "xwatch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
    utf8String = XInternAtom(dpy, "UTF8_STRING", False);
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        const double t = now();
        switch (ev.type) {
        case CreateNotify:
            if (ev.xcreatewindow.parent == root)
                XSelectInput(dpy, ev.xcreatewindow.window, PropertyChangeMask);
            break;
        case MapNotify:
            if (ev.xmap.event == root)
                std::printf("map %.6f %lu %s\n", t, ev.xmap.window, titleOf(dpy, ev.xmap.window).c_str());
            break;
        case UnmapNotify:
            if (ev.xunmap.event == root)
                std::printf("unmap %.6f %lu\n", t, ev.xunmap.window);
            break;
        case DestroyNotify:
            if (ev.xdestroywindow.event == root)
                std::printf("unmap %.6f %lu\n", t, ev.xdestroywindow.window);
            break;
        case PropertyNotify:
            if (ev.xproperty.atom == netWmName && ev.xproperty.state == PropertyNewValue)
                std::printf("title %.6f %lu %s\n", t, ev.xproperty.window,
                            titleOf(dpy, ev.xproperty.window).c_str());
            break;
        default:
            break;
        }
        std::fflush(stdout);
    }
}
