// Window checks for the tests that run the program on a virtual display.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>

namespace testsupport {

// The viewable windows titled `title` anywhere in the window tree of `d`.
inline int viewable_titled(Display* d, const char* title) {
    int found = 0;
    std::function<void(Window)> walk = [&](Window w) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            XWindowAttributes attrs;
            if (std::string(name) == title && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable)
                ++found;
            XFree(name);
        }
        Window root, parent;
        Window* children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) walk(children[i]);
            if (children) XFree(children);
        }
    };
    walk(DefaultRootWindow(d));
    return found;
}

}  // namespace testsupport
