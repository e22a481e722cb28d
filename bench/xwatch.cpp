// Prints one line per event of a top-level window, with CLOCK_MONOTONIC seconds:
//   map <time> <window> <title>      a top-level window was mapped (shown)
//   unmap <time> <window>            it was unmapped or destroyed
//   title <time> <window> <title>    its title changed
// "ready" is printed once the root window is watched, so that nothing shown later is missed.
// With --ping MS it also does what a window manager does to tell a hung client: every MS milliseconds it
// sends _NET_WM_PING to each mapped top-level window that takes it (WM_PROTOCOLS), one ping at a time per
// window, and prints the round trip of each answer, or how long an unanswered ping waited when its window
// went:
//   ping <time> <window> <seconds>
//   pinglost <time> <window> <seconds>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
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

bool takesPing(Display* dpy, Window w, Atom ping)
{
    Atom* protocols = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(dpy, w, &protocols, &count)) {
        for (int i = 0; i < count; ++i)
            found = found || protocols[i] == ping;
        XFree(protocols);
    }
    return found;
}

struct Pinged
{
    bool takesPing = false;
    double sent = 0; // when the ping now awaited was sent; 0 when none is
};

int ignoreErrors(Display*, XErrorEvent*)
{
    return 0; // a window may be gone by the time its title is asked for
}

} // namespace

int main(int argc, char** argv)
{
    double pingInterval = 0;
    if (argc == 3 && std::strcmp(argv[1], "--ping") == 0)
        pingInterval = std::atof(argv[2]) / 1000.0;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "xwatch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
    utf8String = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom wmProtocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom netWmPing = XInternAtom(dpy, "_NET_WM_PING", False);
    const Window root = DefaultRootWindow(dpy);
    // Toolkits answer a ping to the root window, some for StructureNotify's listeners: both are taken.
    XSelectInput(dpy, root, SubstructureNotifyMask | (pingInterval > 0 ? StructureNotifyMask : 0));
    XSync(dpy, False);
    std::printf("ready\n");
    std::fflush(stdout);

    std::map<Window, Pinged> mapped;
    double nextPing = now() + pingInterval;
    for (;;) {
        if (pingInterval > 0) {
            if (now() >= nextPing) {
                nextPing = now() + pingInterval;
                for (auto& [w, p] : mapped) {
                    if (!p.takesPing || p.sent > 0)
                        continue;
                    XEvent ping{};
                    ping.xclient.type = ClientMessage;
                    ping.xclient.window = w;
                    ping.xclient.message_type = wmProtocols;
                    ping.xclient.format = 32;
                    ping.xclient.data.l[0] = static_cast<long>(netWmPing);
                    ping.xclient.data.l[1] = CurrentTime;
                    ping.xclient.data.l[2] = static_cast<long>(w);
                    XSendEvent(dpy, w, False, NoEventMask, &ping);
                    XFlush(dpy);
                    p.sent = now();
                }
            }
            // Waits for an event until the next round of pings is due.
            if (!XPending(dpy)) {
                pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
                poll(&pfd, 1, std::max(0, static_cast<int>((nextPing - now()) * 1000) + 1));
                if (!XPending(dpy))
                    continue;
            }
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        const double t = now();
        switch (ev.type) {
        case CreateNotify:
            if (ev.xcreatewindow.parent == root)
                XSelectInput(dpy, ev.xcreatewindow.window, PropertyChangeMask);
            break;
        case MapNotify:
            if (ev.xmap.event == root) {
                std::printf("map %.6f %lu %s\n", t, ev.xmap.window, titleOf(dpy, ev.xmap.window).c_str());
                if (pingInterval > 0)
                    mapped[ev.xmap.window].takesPing = takesPing(dpy, ev.xmap.window, netWmPing);
            }
            break;
        case UnmapNotify:
        case DestroyNotify: {
            const bool unmap = ev.type == UnmapNotify;
            if ((unmap ? ev.xunmap.event : ev.xdestroywindow.event) != root)
                break;
            const Window w = unmap ? ev.xunmap.window : ev.xdestroywindow.window;
            std::printf("unmap %.6f %lu\n", t, w);
            if (const auto it = mapped.find(w); it != mapped.end()) {
                if (it->second.sent > 0)
                    std::printf("pinglost %.6f %lu %.6f\n", t, w, t - it->second.sent);
                mapped.erase(it);
            }
            break;
        }
        case PropertyNotify:
            if (ev.xproperty.atom == netWmName && ev.xproperty.state == PropertyNewValue)
                std::printf("title %.6f %lu %s\n", t, ev.xproperty.window,
                            titleOf(dpy, ev.xproperty.window).c_str());
            break;
        case ClientMessage:
            // A client answers by sending the ping back to the root window.
            if (ev.xclient.message_type == wmProtocols &&
                static_cast<Atom>(ev.xclient.data.l[0]) == netWmPing) {
                const auto it = mapped.find(static_cast<Window>(ev.xclient.data.l[2]));
                if (it != mapped.end() && it->second.sent > 0) {
                    std::printf("ping %.6f %lu %.6f\n", t, it->first, t - it->second.sent);
                    it->second.sent = 0;
                }
            }
            break;
        default:
            break;
        }
        std::fflush(stdout);
    }
}
