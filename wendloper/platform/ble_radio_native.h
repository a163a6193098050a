#pragma once

// What the system says of its Bluetooth radio beside the toolkit's view. Qt-free, so that the
// Windows implementation compiles with the Win32 API and standard C++ only.

#include <optional>

namespace wendloper::platform {

enum class NativeBleRadio { present, off, missing };

// The radio's state where the system has its own query (Windows), else empty: the toolkit answers.
// Never fails: an error of the query gives `missing`.
std::optional<NativeBleRadio> probeNativeBleRadio() noexcept;

// Whether this process may serve the Bluetooth LE peripheral role through the toolkit: on Linux
// its peripheral runs on raw HCI sockets, which need CAP_NET_ADMIN; Windows has no GATT server
// this build can use.
bool nativeBlePeripheralAllowed() noexcept;

} // namespace wendloper::platform
