// The Bluetooth radio through the Win32 Bluetooth API: the first local radio, and whether it
// accepts connections (switched off in the settings, it does not).

#include "ble_radio_native.h"

#include <windows.h>

#include <bluetoothapis.h>

namespace wendloper::platform {

std::optional<NativeBleRadio> probeNativeBleRadio() noexcept
{
    BLUETOOTH_FIND_RADIO_PARAMS params{};
    params.dwSize = sizeof(params);
    HANDLE radio = nullptr;
    HBLUETOOTH_RADIO_FIND find = BluetoothFindFirstRadio(&params, &radio);
    if (find == nullptr) {
        return NativeBleRadio::missing;
    }
    BluetoothFindRadioClose(find);
    BLUETOOTH_RADIO_INFO info{};
    info.dwSize = sizeof(info);
    const bool known = BluetoothGetRadioInfo(radio, &info) == ERROR_SUCCESS;
    const bool on = known && BluetoothIsConnectable(radio) != FALSE;
    CloseHandle(radio);
    if (!known) {
        return NativeBleRadio::missing;
    }
    return on ? NativeBleRadio::present : NativeBleRadio::off;
}

bool nativeBlePeripheralAllowed() noexcept
{
    return false;
}

} // namespace wendloper::platform
