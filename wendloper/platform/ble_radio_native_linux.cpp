/*
 * Leaves the radio's state to the toolkit and reads the process's effective capabilities to decide
 * on the peripheral role; a status that cannot be read or parsed means no.
 */
#include "platform/ble_radio_native.h"

#include <fstream>
#include <string>

namespace wendloper::platform {

namespace {
constexpr unsigned kCapNetAdmin = 12;
} // namespace

std::optional<NativeBleRadio> probeNativeBleRadio() noexcept
{
    return std::nullopt;
}

bool nativeBlePeripheralAllowed() noexcept
{
    try {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("CapEff:", 0) == 0) {
                // The mask is hexadecimal: 1000 has bit 12 set and gives true, 0800 gives false.
                const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
                return (effective >> kCapNetAdmin) & 1U;
            }
        }
    } catch (...) {
    }
    return false;
}

} // namespace wendloper::platform
