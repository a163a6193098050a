#pragma once

// The raw Windows calls under the Wi-Fi access: the WLAN API, the IP helper and the two exports
// of the Wi-Fi helper library. Plain C++ so that the Windows side compiles without Qt; every call
// returns its Windows code and leaves checking to the caller. Native lists are copied out and
// released inside each call.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wendloper::native {

using GuidBytes = std::array<std::uint8_t, 16>; // a GUID as it lies in memory

struct Ipv4Entry {
    std::array<std::uint8_t, 4> address{};
    std::uint32_t prefixLength = 0; // the on-link prefix length as the system reports it
};

// The WLAN client and the IP helper. Used from one thread at a time.
class WlanSystem {
public:
    virtual ~WlanSystem() = default;

    // WlanOpenHandle with client version 2.
    virtual std::uint32_t openHandle(std::uint64_t &handle) = 0;
    virtual std::uint32_t closeHandle(std::uint64_t handle) = 0;
    // WlanEnumInterfaces: the GUIDs in list order.
    virtual std::uint32_t enumInterfaces(std::uint64_t handle, std::vector<GuidBytes> &guids) = 0;
    // WlanQueryInterface with the interface-state opcode: the returned data size and, when it is
    // 4 bytes, the state.
    virtual std::uint32_t interfaceState(std::uint64_t handle, const GuidBytes &guid, std::uint32_t &dataSize,
                                         std::uint32_t &state) = 0;
    // WlanGetProfileList: the saved profiles' names.
    virtual std::uint32_t profileNames(std::uint64_t handle, const GuidBytes &guid,
                                       std::vector<std::u16string> &names) = 0;
    // WlanConnect in infrastructure mode: `profile` is the profile XML when `temporaryProfile`,
    // else a saved profile's name.
    virtual std::uint32_t connect(std::uint64_t handle, const GuidBytes &guid, bool temporaryProfile,
                                  const std::u16string &profile) = 0;
    virtual std::uint32_t disconnect(std::uint64_t handle, const GuidBytes &guid) = 0;
    // ConvertInterfaceGuidToLuid then ConvertInterfaceLuidToIndex.
    virtual std::uint32_t interfaceIndex(const GuidBytes &guid, std::uint32_t &index) = 0;
    // GetAdaptersAddresses (IPv4): the unicast IPv4 addresses of the adapter with that index, in
    // order. ERROR_NO_DATA, an empty answer or a second ERROR_BUFFER_OVERFLOW give 0 and no entries.
    virtual std::uint32_t ipv4Addresses(std::uint32_t index, std::vector<Ipv4Entry> &entries) = 0;
};

// Outcome of a helper-library call: whether the library and its export were found, and then the
// export's code.
struct HelperCall {
    enum class Load { called, noLibrary, noExport };
    Load load = Load::called;
    std::uint32_t code = 0;
};

// The two exports of "wendl_wifi.dll" beside the executable. Each call may block for its whole
// time-out; callable from any thread.
class WifiHelper {
public:
    virtual ~WifiHelper() = default;
    virtual HelperCall connection(const GuidBytes &guid, std::uint32_t timeoutMs, std::u16string &profileName,
                                  std::u16string &ssid) = 0;
    virtual HelperCall publicNetwork(const GuidBytes &guid, std::int32_t &value) = 0;
};

// The Windows implementations (Windows builds only).
std::unique_ptr<WlanSystem> windowsWlanSystem();
std::shared_ptr<WifiHelper> windowsWifiHelper();

} // namespace wendloper::native
