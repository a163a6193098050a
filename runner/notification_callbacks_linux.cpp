#include "notification_callbacks.h"

#include <dlfcn.h>

namespace wendloper::runner {

const char *const kNotificationsLibrary = "libwendl_notifications.so";

bool closeNotificationCallbacks()
{
    void *library = ::dlopen(kNotificationsLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (!library) {
        return false;
    }
    auto close = reinterpret_cast<void (*)()>(::dlsym(library, kCloseNotificationCallbacks));
    if (close) {
        close();
    }
    // Drops the reference RTLD_NOLOAD took.
    ::dlclose(library);
    return close != nullptr;
}

} // namespace wendloper::runner
