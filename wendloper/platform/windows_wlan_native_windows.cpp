// The WLAN API (wlanapi), the IP helper (iphlpapi) and the Wi-Fi helper library's exports.

#include "windows_wlan_native.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <wlanapi.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace wendloper::native {
namespace {

constexpr DWORD kClientVersion = 2;                       // Windows Vista and later
constexpr ULONG kAddressFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                                GAA_FLAG_SKIP_FRIENDLY_NAME; // 0x2E
constexpr int kIpv4SockaddrLength = 16;                   // sizeof(sockaddr_in)

HANDLE handleOf(std::uint64_t handle)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

GUID guidOf(const GuidBytes &bytes)
{
    GUID guid;
    static_assert(sizeof(guid) == 16);
    std::memcpy(&guid, bytes.data(), sizeof(guid));
    return guid;
}

std::u16string fromWide(const WCHAR *text, std::size_t capacity)
{
    std::size_t length = 0;
    while (length < capacity && text[length] != 0) {
        ++length;
    }
    return std::u16string(reinterpret_cast<const char16_t *>(text), length);
}

std::wstring toWide(const std::u16string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Releases a list the WLAN API allocated, on every path.
template <typename T> struct WlanMemory {
    T *pointer = nullptr;
    WlanMemory() = default;
    WlanMemory(const WlanMemory &) = delete;
    WlanMemory &operator=(const WlanMemory &) = delete;
    ~WlanMemory()
    {
        if (pointer) {
            WlanFreeMemory(pointer);
        }
    }
};

class WindowsWlanSystem final : public WlanSystem {
public:
    std::uint32_t openHandle(std::uint64_t &handle) override
    {
        DWORD negotiated = 0;
        HANDLE opened = nullptr;
        const DWORD code = WlanOpenHandle(kClientVersion, nullptr, &negotiated, &opened);
        if (code == ERROR_SUCCESS) {
            handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(opened));
        }
        return code;
    }

    std::uint32_t closeHandle(std::uint64_t handle) override { return WlanCloseHandle(handleOf(handle), nullptr); }

    std::uint32_t enumInterfaces(std::uint64_t handle, std::vector<GuidBytes> &guids) override
    {
        WlanMemory<WLAN_INTERFACE_INFO_LIST> list;
        const DWORD code = WlanEnumInterfaces(handleOf(handle), nullptr, &list.pointer);
        if (code != ERROR_SUCCESS || !list.pointer) {
            return code;
        }
        for (DWORD i = 0; i < list.pointer->dwNumberOfItems; ++i) {
            GuidBytes bytes{};
            std::memcpy(bytes.data(), &list.pointer->InterfaceInfo[i].InterfaceGuid, bytes.size());
            guids.push_back(bytes);
        }
        return code;
    }

    std::uint32_t interfaceState(std::uint64_t handle, const GuidBytes &guid, std::uint32_t &dataSize,
                                 std::uint32_t &state) override
    {
        const GUID id = guidOf(guid);
        DWORD size = 0;
        WlanMemory<void> data;
        WLAN_OPCODE_VALUE_TYPE valueType{};
        const DWORD code = WlanQueryInterface(handleOf(handle), &id, wlan_intf_opcode_interface_state, nullptr,
                                              &size, &data.pointer, &valueType);
        if (code != ERROR_SUCCESS) {
            return code;
        }
        dataSize = data.pointer ? size : 0;
        if (dataSize == sizeof(DWORD)) {
            DWORD value = 0;
            std::memcpy(&value, data.pointer, sizeof(value));
            state = value;
        }
        return code;
    }

    std::uint32_t profileNames(std::uint64_t handle, const GuidBytes &guid,
                               std::vector<std::u16string> &names) override
    {
        const GUID id = guidOf(guid);
        WlanMemory<WLAN_PROFILE_INFO_LIST> list;
        const DWORD code = WlanGetProfileList(handleOf(handle), &id, nullptr, &list.pointer);
        if (code != ERROR_SUCCESS || !list.pointer) {
            return code;
        }
        for (DWORD i = 0; i < list.pointer->dwNumberOfItems; ++i) {
            names.push_back(fromWide(list.pointer->ProfileInfo[i].strProfileName, WLAN_MAX_NAME_LENGTH));
        }
        return code;
    }

    std::uint32_t connect(std::uint64_t handle, const GuidBytes &guid, bool temporaryProfile,
                          const std::u16string &profile) override
    {
        const GUID id = guidOf(guid);
        const std::wstring text = toWide(profile);
        WLAN_CONNECTION_PARAMETERS parameters{};
        parameters.wlanConnectionMode =
            temporaryProfile ? wlan_connection_mode_temporary_profile : wlan_connection_mode_profile;
        parameters.strProfile = text.c_str();
        parameters.pDot11Ssid = nullptr;
        parameters.pDesiredBssidList = nullptr;
        parameters.dot11BssType = dot11_BSS_type_infrastructure;
        parameters.dwFlags = 0;
        return WlanConnect(handleOf(handle), &id, &parameters, nullptr);
    }

    std::uint32_t disconnect(std::uint64_t handle, const GuidBytes &guid) override
    {
        const GUID id = guidOf(guid);
        return WlanDisconnect(handleOf(handle), &id, nullptr);
    }

    std::uint32_t interfaceIndex(const GuidBytes &guid, std::uint32_t &index) override
    {
        const GUID id = guidOf(guid);
        NET_LUID luid{};
        const DWORD code = ConvertInterfaceGuidToLuid(&id, &luid);
        if (code != ERROR_SUCCESS) {
            return code;
        }
        using LuidToIndex = NETIO_STATUS(WINAPI *)(const NET_LUID *, PNET_IFINDEX);
        // From the system folder only, never by the search path.
        HMODULE module = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) {
            return GetLastError();
        }
        const auto convert =
            reinterpret_cast<LuidToIndex>(reinterpret_cast<void *>(GetProcAddress(module, "ConvertInterfaceLuidToIndex")));
        if (!convert) {
            const DWORD missing = GetLastError();
            FreeLibrary(module);
            return missing;
        }
        NET_IFINDEX value = 0;
        const DWORD converted = convert(&luid, &value);
        FreeLibrary(module);
        if (converted == ERROR_SUCCESS) {
            index = value;
        }
        return converted;
    }

    std::uint32_t ipv4Addresses(std::uint32_t index, std::vector<Ipv4Entry> &entries) override
    {
        ULONG size = 0;
        ULONG code = GetAdaptersAddresses(AF_INET, kAddressFlags, nullptr, nullptr, &size);
        if (code == ERROR_NO_DATA || size == 0) {
            return ERROR_SUCCESS;
        }
        if (code != ERROR_BUFFER_OVERFLOW) {
            return code;
        }
        std::vector<unsigned char> buffer(size);
        auto *adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data());
        code = GetAdaptersAddresses(AF_INET, kAddressFlags, nullptr, adapters, &size);
        if (code == ERROR_BUFFER_OVERFLOW || code == ERROR_NO_DATA) {
            return ERROR_SUCCESS; // the list changed between the two calls: nothing this time
        }
        if (code != ERROR_SUCCESS) {
            return code;
        }
        for (const IP_ADAPTER_ADDRESSES *adapter = adapters; adapter; adapter = adapter->Next) {
            if (adapter->IfIndex != index) {
                continue;
            }
            for (const IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress; unicast;
                 unicast = unicast->Next) {
                const SOCKET_ADDRESS &socket = unicast->Address;
                if (!socket.lpSockaddr || socket.iSockaddrLength < kIpv4SockaddrLength ||
                    socket.lpSockaddr->sa_family != AF_INET) {
                    continue;
                }
                Ipv4Entry entry;
                std::memcpy(entry.address.data(), reinterpret_cast<const unsigned char *>(socket.lpSockaddr) + 4, 4);
                entry.prefixLength = unicast->OnLinkPrefixLength;
                entries.push_back(entry);
            }
        }
        return ERROR_SUCCESS;
    }
};

using ConnectionExport = DWORD (*)(const unsigned char *, DWORD, WCHAR *, DWORD, WCHAR *, DWORD);
using PublicNetworkExport = DWORD (*)(const unsigned char *, std::int32_t *);

constexpr DWORD kConnectionProfileCapacity = 256;
constexpr DWORD kConnectionSsidCapacity = 33;

// The helper library, loaded by its full path beside the executable and never unloaded: a call
// that timed out on our side may still be running in its code.
HMODULE helperLibrary()
{
    static std::mutex mutex;
    static HMODULE library = nullptr;
    std::lock_guard lock(mutex);
    if (library) {
        return library;
    }
    std::vector<WCHAR> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) {
            return nullptr;
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) {
            return nullptr;
        }
        path.resize(path.size() * 2);
    }
    std::wstring file(path.begin(), path.end());
    const std::size_t slash = file.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
        return nullptr;
    }
    file.resize(slash);
    file += L"\\wendl_wifi.dll";
    library = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return library;
}

template <typename F> F helperExport(const char *name, HelperCall &call)
{
    HMODULE library = helperLibrary();
    if (!library) {
        call.load = HelperCall::Load::noLibrary;
        return nullptr;
    }
    const auto function = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(library, name)));
    if (!function) {
        call.load = HelperCall::Load::noExport;
    }
    return function;
}

class WindowsWifiHelper final : public WifiHelper {
public:
    HelperCall connection(const GuidBytes &guid, std::uint32_t timeoutMs, std::u16string &profileName,
                          std::u16string &ssid) override
    {
        HelperCall call;
        const auto function = helperExport<ConnectionExport>("wendl_wifi_connection", call);
        if (!function) {
            return call;
        }
        WCHAR profile[kConnectionProfileCapacity] = {};
        WCHAR network[kConnectionSsidCapacity] = {};
        call.code = function(guid.data(), timeoutMs, profile, kConnectionProfileCapacity, network,
                             kConnectionSsidCapacity);
        if (call.code == ERROR_SUCCESS) {
            profileName = fromWide(profile, kConnectionProfileCapacity);
            ssid = fromWide(network, kConnectionSsidCapacity);
        }
        return call;
    }

    HelperCall publicNetwork(const GuidBytes &guid, std::int32_t &value) override
    {
        HelperCall call;
        const auto function = helperExport<PublicNetworkExport>("wendl_wifi_public_network", call);
        if (!function) {
            return call;
        }
        std::int32_t result = 0;
        call.code = function(guid.data(), &result);
        value = result;
        return call;
    }
};

} // namespace

std::unique_ptr<WlanSystem> windowsWlanSystem()
{
    return std::make_unique<WindowsWlanSystem>();
}

std::shared_ptr<WifiHelper> windowsWifiHelper()
{
    return std::make_shared<WindowsWifiHelper>();
}

} // namespace wendloper::native
