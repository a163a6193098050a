#pragma once

// The recording permission a media plug-in obtains through the runner's export: whether a
// recording is covered by the visible tray indication. Both sides build against this declaration.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wendloper::runner {

struct WindowsRecordingDisclosure {
    std::string localMediaToken;
    std::string localMediaAccount;
    std::string recordingToken;
    std::string recordingKind;
};

struct WindowsRecordingPermission : std::enable_shared_from_this<WindowsRecordingPermission> {
    std::function<void()> changed;
    std::function<void()> settled;
    std::uint32_t ownerThread = 0;
    std::function<bool(const WindowsRecordingDisclosure &, bool presenceRequired)> check;
    std::function<void(const WindowsRecordingDisclosure &, std::function<void(bool)>)> confirm;
    bool available = true;
    bool recordingStarted = false;
    bool recordingFinished = false;

    // A plug-in reports a recording started and not finished, or the call is on another thread.
    bool busy() const;
    // Owner thread only: calls a copy of `changed`, swallowing its failures.
    void notify();
    // Owner thread only: no longer available, then notify.
    void withdraw();
};

// The id of the calling thread, as the permission records it.
std::uint32_t currentThreadId();

// The registry from a registrar's messenger handle to its engine's permission.
void registerRecordingPermission(const void *messenger, const std::shared_ptr<WindowsRecordingPermission> &permission);
void unregisterRecordingPermission(const void *messenger, const std::shared_ptr<WindowsRecordingPermission> &permission);

} // namespace wendloper::runner

extern "C" {
// The program's one export: fills the 16-byte slot `out` with the permission registered for
// `messenger`, or leaves it empty.
#ifdef _WIN32
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
void wendl_windows_recording_permission_v1(const void *messenger, void *out, std::size_t outSize);
}
