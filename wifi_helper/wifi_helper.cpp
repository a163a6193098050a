/*
 * Answers two questions about the network adapter whose 16-byte id the caller passes: which WLAN
 * profile and SSID it is connected with, and whether its connected networks are public. The two
 * functions outside the anonymous namespace check arguments, preset the outputs and turn
 * exceptions into a code. The work behind them runs inside an `Apartment`, so COM is initialised
 * before the first system call and released after the last object. System failures travel as
 * `Hresult` and become a Win32 code through `mapFailure` at the outer level. Outputs get their
 * real values only once every step has succeeded.
 */
#include "wifi_helper.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace wendl_wifi {

namespace {

// Uninitialises COM once on every path after a successful initialisation.
class Apartment {
public:
    explicit Apartment(Os &os) : os_(os), result_(os.initialize()) {}
    ~Apartment()
    {
        // S_FALSE, COM already initialised on this thread, is no failure and still needs its
        // matching uninitialise; `rpcChangedMode` is a failure and must not get one.
        if (!failed(result_)) {
            os_.uninitialize();
        }
    }
    Apartment(const Apartment &) = delete;
    Apartment &operator=(const Apartment &) = delete;
    Hresult result() const { return result_; }

private:
    Os &os_;
    Hresult result_;
};

// What the waiting call and the completion handler share: whichever lets go last frees it, so a
// completion after the time-out writes only into memory that is still alive.
struct CompletionRecord {
    std::unique_ptr<Event> event;
    // Stays `started` until the handler runs, which is how a time-out is recognised after the
    // wait.
    std::atomic<int> status{static_cast<int>(AsyncStatus::started)};
};

// Compares all 16 bytes, so `wanted` must point to at least that many, laid out as a GUID in
// memory.
bool sameAdapter(const AdapterId &id, const std::uint8_t *wanted)
{
    return std::memcmp(id.data(), wanted, id.size()) == 0;
}

// Finds the first listed profile whose adapter has that id.
Hresult findAdapter(Os &os, const std::uint8_t *adapterId, std::unique_ptr<Adapter> &found)
{
    std::unique_ptr<ProfileList> list;
    Hresult result = os.connectionProfiles(list);
    // A success code without a list becomes `eFail`; passed on as success, it would read as "no
    // such adapter".
    if (failed(result) || !list) {
        return failed(result) ? result : eFail;
    }
    std::uint32_t size = 0;
    if (failed(result = list->size(size))) {
        return result;
    }
    for (std::uint32_t index = 0; index < size; ++index) {
        std::unique_ptr<ListedProfile> profile;
        if (failed(result = list->at(index, profile))) {
            return result;
        }
        std::unique_ptr<Adapter> adapter;
        if (!profile || failed(result = profile->adapter(adapter))) {
            return profile ? result : eFail;
        }
        if (!adapter) {
            continue;
        }
        AdapterId id{};
        if (failed(result = adapter->id(id))) {
            return result;
        }
        if (sameAdapter(id, adapterId)) {
            found = std::move(adapter);
            return sOk;
        }
    }
    // No match is not a failure: `found` stays null and `readConnection` answers `notFound`.
    return sOk;
}

// Waits for the adapter's connected profile; `code` is set when the wait ends without one.
Hresult awaitProfile(Os &os, Adapter &adapter, std::uint32_t timeoutMs, std::unique_ptr<Profile> &profile,
                     std::uint32_t &code)
{
    std::unique_ptr<ProfileOperation> operation;
    Hresult result = adapter.connectedProfile(operation);
    if (failed(result) || !operation) {
        return failed(result) ? result : eFail;
    }
    auto record = std::make_shared<CompletionRecord>();
    if (failed(result = os.createEvent(record->event)) || !record->event) {
        return failed(result) ? result : eFail;
    }
    // Must come before the handler is registered, since from then on a completion can arrive after
    // this function has returned.
    if (failed(result = os.pinLibrary())) {
        return result;
    }
    // The lambda copies the `shared_ptr`, so the record and its event outlive an early return
    // here.
    result = operation->whenDone([record](AsyncStatus status) {
        // The status is stored before the event is set; the other way round, the woken thread
        // could still read `started`.
        record->status.store(static_cast<int>(status));
        record->event->set();
    });
    if (failed(result)) {
        return result;
    }
    // The wait's result is ignored because the status decides: a completion that lands just as the
    // time runs out still counts.
    record->event->wait(timeoutMs);
    const auto status = static_cast<AsyncStatus>(record->status.load());
    if (status == AsyncStatus::error) {
        Hresult error = eFail;
        if (failed(result = operation->errorCode(error))) {
            return result;
        }
        // An operation that ended in error but reports a success code is treated as `eFail`, so
        // `code` cannot end up as `success` here.
        code = mapFailure(failed(error) ? error : eFail);
        return sOk;
    }
    // Covers both `started`, where the time ran out, and `canceled`; both are reported as
    // `timeout`.
    if (status != AsyncStatus::completed) {
        operation->cancel();
        code = timeout;
        return sOk;
    }
    return operation->result(profile);
}

std::uint32_t readConnection(Os &os, const std::uint8_t *adapterId, std::uint32_t timeoutMs, char16_t *profileName,
                             std::uint32_t profileCapacity, char16_t *ssid, std::uint32_t ssidCapacity)
{
    // Declared first so that it is destroyed last, after the adapter and profile objects below
    // have released their COM references.
    Apartment apartment(os);
    if (failed(apartment.result())) {
        return mapFailure(apartment.result());
    }
    // Has to succeed before `findAdapter`, because the profile list is fetched through the factory
    // obtained here.
    if (failed(os.networkInformation())) {
        return notSupported;
    }
    std::unique_ptr<Adapter> adapter;
    Hresult result = findAdapter(os, adapterId, adapter);
    if (failed(result)) {
        return mapFailure(result);
    }
    if (!adapter) {
        return notFound;
    }
    std::unique_ptr<Profile> profile;
    std::uint32_t code = success;
    if (failed(result = awaitProfile(os, *adapter, timeoutMs, profile, code))) {
        return mapFailure(result);
    }
    if (code != success) {
        return code;
    }
    bool wlan = false;
    // `isWlan` also prepares the profile for the `ssid` call below, so this order matters.
    if (profile && failed(result = profile->isWlan(wlan))) {
        return mapFailure(result);
    }
    if (!profile || !wlan) {
        return notConnected;
    }
    std::u16string name;
    std::u16string connectedSsid;
    if (failed(result = profile->name(name)) || failed(result = profile->ssid(connectedSsid))) {
        return mapFailure(result);
    }
    // `>=` leaves room for the terminator: with a capacity of 33, a 32-character SSID fits and one
    // of 33 is refused. Both strings are checked before either is copied, so the caller never gets
    // just one.
    if (name.empty() || name.size() >= profileCapacity || connectedSsid.empty() ||
        connectedSsid.size() >= ssidCapacity) {
        return invalidData;
    }
    std::copy(name.begin(), name.end(), profileName);
    profileName[name.size()] = 0;
    std::copy(connectedSsid.begin(), connectedSsid.end(), ssid);
    ssid[connectedSsid.size()] = 0;
    return success;
}

std::uint32_t readPublicNetwork(Os &os, const std::uint8_t *adapterId, std::int32_t *isPublic)
{
    Apartment apartment(os);
    if (failed(apartment.result())) {
        return mapFailure(apartment.result());
    }
    std::unique_ptr<ConnectionEnumeration> connections;
    Hresult result = os.networkConnections(connections);
    if (failed(result) || !connections) {
        return mapFailure(failed(result) ? result : eFail);
    }
    bool publicSeen = false;
    for (;;) {
        std::unique_ptr<NetworkConnection> connection;
        std::uint32_t fetched = 0;
        result = connections->next(connection, fetched);
        if (failed(result)) {
            return mapFailure(result);
        }
        if (result == sFalse || fetched == 0 || !connection) {
            break;
        }
        AdapterId id{};
        if (failed(result = connection->adapterId(id))) {
            return mapFailure(result);
        }
        if (!sameAdapter(id, adapterId)) {
            continue;
        }
        bool connected = false;
        if (failed(result = connection->isConnected(connected))) {
            return mapFailure(result);
        }
        if (!connected) {
            continue;
        }
        std::int32_t category = 0;
        if (failed(result = connection->category(category))) {
            return mapFailure(result);
        }
        if (category != categoryPublic) {
            return success; // one private or domain connection makes the adapter not public
        }
        publicSeen = true;
    }
    // Two connected public entries for the adapter give 1. A public and a private one return early
    // with 0, and only disconnected entries, or none, give `notFound`.
    if (!publicSeen) {
        return notFound;
    }
    *isPublic = 1;
    return success;
}

} // namespace

// Meant for failures only: `sOk` passed in would also come out as `notSupported`.
std::uint32_t mapFailure(Hresult result)
{
    return result == eAccessDenied ? accessDenied : notSupported;
}

std::uint32_t connection(Os &os, const std::uint8_t *adapterId, std::uint32_t timeoutMs, char16_t *profileName,
                         std::uint32_t profileCapacity, char16_t *ssid, std::uint32_t ssidCapacity)
{
    if (!adapterId || !profileName || !ssid || profileCapacity < minProfileCapacity ||
        ssidCapacity < minSsidCapacity || timeoutMs == 0) {
        return invalidParameter;
    }
    // From here on, any return other than success leaves both strings empty; after
    // `invalidParameter` the buffers are untouched.
    profileName[0] = 0;
    ssid[0] = 0;
    try {
        return readConnection(os, adapterId, timeoutMs, profileName, profileCapacity, ssid, ssidCapacity);
    } catch (...) { // out of memory, or a failure of the seam
        return notSupported;
    }
}

std::uint32_t publicNetwork(Os &os, const std::uint8_t *adapterId, std::int32_t *isPublic)
{
    if (!adapterId || !isPublic) {
        return invalidParameter;
    }
    *isPublic = 0;
    // An exception unwinds through `Apartment`, so COM is still uninitialised, and `*isPublic`
    // keeps the 0 set above.
    try {
        return readPublicNetwork(os, adapterId, isPublic);
    } catch (...) {
        return notSupported;
    }
}

} // namespace wendl_wifi
