#pragma once

// The rules of the Wi-Fi helper library's two exports, written once over a small seam of the
// operating-system calls they make (COM, the connectivity runtime classes, the network list
// manager, an event), so that they build and run anywhere. The Windows side of the seam and the
// exports themselves are in wifi_helper_windows.cpp. Plain C++: no exceptions leave these calls.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wendl_wifi {

using Hresult = std::int32_t;
using AdapterId = std::array<std::uint8_t, 16>; // a GUID as it lies in memory

inline constexpr Hresult sOk = 0;
inline constexpr Hresult sFalse = 1;
inline constexpr Hresult eAccessDenied = static_cast<Hresult>(0x80070005u);
inline constexpr Hresult eOutOfMemory = static_cast<Hresult>(0x8007000Eu);
inline constexpr Hresult eFail = static_cast<Hresult>(0x80004005u);
inline constexpr Hresult rpcChangedMode = static_cast<Hresult>(0x80010106u);
inline constexpr bool failed(Hresult result) { return result < 0; }

// The Win32 codes the exports return.
enum Code : std::uint32_t {
    success = 0,
    accessDenied = 5,
    invalidData = 13,
    notSupported = 50,
    invalidParameter = 87,
    notFound = 1168,
    timeout = 1460,
    notConnected = 2250,
};

inline constexpr std::uint32_t minProfileCapacity = 256;
inline constexpr std::uint32_t minSsidCapacity = 33;

enum class AsyncStatus { started = 0, completed = 1, canceled = 2, error = 3 };
inline constexpr std::int32_t categoryPublic = 0; // NLM_NETWORK_CATEGORY_PUBLIC

// A manual-reset event, unsignalled at first.
class Event {
public:
    virtual ~Event() = default;
    virtual void set() = 0;
    // True when the event was signalled within the time.
    virtual bool wait(std::uint32_t milliseconds) = 0;
};

// A connection profile as the connectivity classes give it.
class Profile {
public:
    virtual ~Profile() = default;
    virtual Hresult isWlan(bool &wlan) = 0;
    virtual Hresult name(std::u16string &name) = 0;
    virtual Hresult ssid(std::u16string &ssid) = 0; // WlanConnectionProfileDetails.GetConnectedSsid
};

// The pending GetConnectedProfileAsync.
class ProfileOperation {
public:
    virtual ~ProfileOperation() = default;
    // The handler runs once, on any thread, with the final status.
    virtual Hresult whenDone(std::function<void(AsyncStatus)> handler) = 0;
    virtual Hresult cancel() = 0;
    virtual Hresult errorCode(Hresult &code) = 0;
    // Null when the operation completed without a profile.
    virtual Hresult result(std::unique_ptr<Profile> &profile) = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual Hresult id(AdapterId &id) = 0;
    virtual Hresult connectedProfile(std::unique_ptr<ProfileOperation> &operation) = 0;
};

// One entry of GetConnectionProfiles.
class ListedProfile {
public:
    virtual ~ListedProfile() = default;
    // Null when the profile has no adapter.
    virtual Hresult adapter(std::unique_ptr<Adapter> &adapter) = 0;
};

class ProfileList {
public:
    virtual ~ProfileList() = default;
    virtual Hresult size(std::uint32_t &size) = 0;
    virtual Hresult at(std::uint32_t index, std::unique_ptr<ListedProfile> &profile) = 0;
};

// One entry of the network list manager's connections.
class NetworkConnection {
public:
    virtual ~NetworkConnection() = default;
    virtual Hresult adapterId(AdapterId &id) = 0;
    virtual Hresult isConnected(bool &connected) = 0;
    virtual Hresult category(std::int32_t &category) = 0; // GetNetwork, then GetCategory
};

class ConnectionEnumeration {
public:
    virtual ~ConnectionEnumeration() = default;
    // Next with a count of 1: S_FALSE or no connection at the end.
    virtual Hresult next(std::unique_ptr<NetworkConnection> &connection, std::uint32_t &fetched) = 0;
};

class Os {
public:
    virtual ~Os() = default;
    virtual Hresult initialize() = 0; // CoInitializeEx, multi-threaded
    virtual void uninitialize() = 0;
    // The NetworkInformation statics' GetConnectionProfiles; the factory lookup is `networkInformation`.
    virtual Hresult networkInformation() = 0;
    virtual Hresult connectionProfiles(std::unique_ptr<ProfileList> &list) = 0;
    virtual Hresult createEvent(std::unique_ptr<Event> &event) = 0;
    // Keeps the library mapped for good, so that a completion arriving after the call returned
    // never runs code that was unloaded.
    virtual Hresult pinLibrary() = 0;
    // CoCreateInstance of the network list manager, then GetNetworkConnections.
    virtual Hresult networkConnections(std::unique_ptr<ConnectionEnumeration> &connections) = 0;
};

std::uint32_t connection(Os &os, const std::uint8_t *adapterId, std::uint32_t timeoutMs, char16_t *profileName,
                         std::uint32_t profileCapacity, char16_t *ssid, std::uint32_t ssidCapacity);
std::uint32_t publicNetwork(Os &os, const std::uint8_t *adapterId, std::int32_t *isPublic);

// E_ACCESSDENIED gives 5, every other failure 50.
std::uint32_t mapFailure(Hresult result);

} // namespace wendl_wifi
