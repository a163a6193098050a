#include "notification_callbacks.h"

#include <windows.h>

namespace wendloper::runner {

const char *const kNotificationsLibrary = "wendl_notifications.dll";

bool closeNotificationCallbacks()
{
    // Looked up among the loaded modules only: the library is never loaded for this.
    HMODULE library = ::GetModuleHandleA(kNotificationsLibrary);
    if (!library) {
        return false;
    }
    auto close = reinterpret_cast<void (*)()>(reinterpret_cast<void *>(::GetProcAddress(library, kCloseNotificationCallbacks)));
    if (close) {
        close();
    }
    return close != nullptr;
}

} // namespace wendloper::runner
