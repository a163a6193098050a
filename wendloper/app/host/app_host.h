#pragma once

// The seam between the runner program and the app library: the runner creates the application
// object, the UI engine, the window and the messenger, loads the library and calls its one
// exported entry point.

#include "host_channels.h"

class QQmlEngine;
class QQuickWindow;

extern "C" {

// Bump when the struct changes; the entry point refuses a host it does not know.
inline constexpr int kWendlAppHostVersion = 2;

struct WendlAppHost {
    int version;
    QQmlEngine *engine;   // owned by the runner
    QQuickWindow *window; // owned by the runner; the app mounts its UI into it
    // Owned by the runner and alive while the window is; the app sends its channels through it.
    wendloper::host::HostMessenger *messenger;
    // The program's arguments after its path, in UTF-8 (no option is read yet).
    int argumentCount;
    const char *const *arguments;
    // The registrar handle "WendloperLocalMedia" under which the runner keeps the recording permission.
    const void *localMediaRegistrar;
};

// Returns 0 when the UI was mounted, non-zero when the host is unusable.
using WendlAppEntry = int (*)(const WendlAppHost *host);
inline constexpr const char *kWendlAppEntryName = "wendl_app_main";
}
