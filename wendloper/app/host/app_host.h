#pragma once

// The seam between the runner program and the app library: the runner creates the application
// object, the UI engine and the window, loads the library and calls its one exported entry point.

class QQmlEngine;
class QQuickWindow;

extern "C" {

// Bump when the struct changes; the entry point refuses a host it does not know.
inline constexpr int kWendlAppHostVersion = 1;

struct WendlAppHost {
    int version;
    QQmlEngine *engine;   // owned by the runner
    QQuickWindow *window; // owned by the runner; the app mounts its UI into it
};

// Returns 0 when the UI was mounted, non-zero when the host is unusable.
using WendlAppEntry = int (*)(const WendlAppHost *host);
inline constexpr const char *kWendlAppEntryName = "wendl_app_main";
}
