// The Windows side of the helper's seam and its two exports: COM, the connectivity runtime
// classes through their hand-declared interfaces, the network list manager and a kernel event.

#include "connectivity_interfaces.h"
#include "wifi_helper.h"

#include <netlistmgr.h>
#include <roapi.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace wendl_wifi {

namespace {

using namespace winrt;

inline constexpr GUID clsidNetworkListManager = {
    0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
inline constexpr GUID iidNetworkListManager = {
    0xdcb00000, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

// Holds one COM reference.
template <typename T> class Ref {
public:
    Ref() = default;
    ~Ref() { reset(); }
    // The source is left null, so the reference is released once, by the new owner.
    Ref(Ref &&other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept
    {
        // Without this test, a self-move would release the object and leave the holder empty.
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, nullptr);
        }
        return *this;
    }
    // Copying the pointer without an AddRef would release one reference twice, so ownership can
    // only be moved.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    T *operator->() const { return value_; }
    T *get() const { return value_; }
    // Gives the address for a COM out parameter, which hands back a reference the holder then
    // owns. Any object held before is released first, so do not call this merely to look at the
    // pointer.
    T **put()
    {
        reset();
        return &value_;
    }
    void **putVoid() { return reinterpret_cast<void **>(put()); }
    explicit operator bool() const { return value_ != nullptr; }
    void reset()
    {
        if (value_) {
            value_->Release();
            value_ = nullptr;
        }
    }

private:
    T *value_ = nullptr;
};

// Deletes an HSTRING.
class Hstring {
public:
    // A null HSTRING is the empty string and deleting it does nothing, so this also holds when the
    // call that should have filled it failed.
    ~Hstring() { WindowsDeleteString(value_); }
    HSTRING *put() { return &value_; }
    std::u16string text() const
    {
        UINT32 length = 0;
        // The length comes from the string itself, so embedded nulls are kept. The cast relies on
        // `wchar_t` being 16 bits wide, as it is on Windows.
        const wchar_t *buffer = WindowsGetStringRawBuffer(value_, &length);
        return buffer ? std::u16string(reinterpret_cast<const char16_t *>(buffer), length) : std::u16string();
    }

private:
    HSTRING value_ = nullptr;
};

// Copies the GUID as it lies in memory, not in its printed order: on little-endian Windows a first
// field of 0x12345678 becomes the bytes 78 56 34 12. The id the caller passes in must have the
// same layout for the comparison to match.
AdapterId adapterBytes(const GUID &guid)
{
    AdapterId id{};
    std::memcpy(id.data(), &guid, id.size());
    return id;
}

// Owns the handle and closes it with the last holder of the completion record, which may be the
// handler rather than the waiting call.
class KernelEvent final : public Event {
public:
    explicit KernelEvent(HANDLE handle) : handle_(handle) {}
    ~KernelEvent() override { CloseHandle(handle_); }
    void set() override { SetEvent(handle_); }
    bool wait(std::uint32_t milliseconds) override { return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0; }

private:
    HANDLE handle_;
};

// The completion handler: an agile COM object that runs the seam's handler once.
class CompletedHandler final : public IConnectionProfileCompletedHandler {
public:
    explicit CompletedHandler(std::function<void(AsyncStatus)> handler) : handler_(std::move(handler)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override
    {
        if (!object) {
            return E_POINTER;
        }
        // Answering to the agile marker tells COM that the object may be called directly from any
        // apartment, without a proxy. That holds because the counters are atomic and the handler
        // touches only the shared record.
        if (IsEqualGUID(iid, iidConnectionProfileCompletedHandler) || IsEqualGUID(iid, iidUnknown) ||
            IsEqualGUID(iid, iidAgileObject)) {
            *object = static_cast<IConnectionProfileCompletedHandler *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The decremented value is kept in a local because the members are gone after `delete
        // this`.
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(IConnectionProfileOperation *, AsyncState status) override
    {
        // The exchange lets only the first call through, even if two arrive on different threads
        // at once; later ones return S_OK and do nothing.
        if (!called_.exchange(true)) {
            // The cast carries the number over unchanged, so `AsyncState` and `AsyncStatus` have
            // to number their states alike.
            handler_(static_cast<AsyncStatus>(status));
        }
        return S_OK;
    }

private:
    // Private so that the object can only live on the heap and end through `Release`.
    ~CompletedHandler() = default;
    // Starts at 1 for the creator, which gives that reference up in `whenDone`.
    std::atomic<ULONG> references_{1};
    std::atomic<bool> called_{false};
    std::function<void(AsyncStatus)> handler_;
};

// Reads one connected profile through two interfaces: the name comes from the first, the WLAN
// details from the second. `isWlan` obtains the second one, so it has to be called before `ssid`.
class RuntimeProfile final : public Profile {
public:
    explicit RuntimeProfile(Ref<IConnectionProfile> profile) : profile_(std::move(profile)) {}
    Hresult isWlan(bool &wlan) override
    {
        // The interface is kept in the member rather than a local, because `ssid` uses it again.
        HRESULT result = profile_->QueryInterface(iidConnectionProfile2, second_.putVoid());
        if (FAILED(result)) {
            return result;
        }
        boolean value = 0;
        result = second_->get_IsWlanConnectionProfile(&value);
        wlan = value != 0;
        return result;
    }
    Hresult name(std::u16string &name) override
    {
        Hstring text;
        const HRESULT result = profile_->get_ProfileName(text.put());
        // After a failed call the string is still null, so `name` becomes empty; the caller goes
        // by the returned code.
        name = text.text();
        return result;
    }
    Hresult ssid(std::u16string &ssid) override
    {
        // Reached when `isWlan` was not called or could not get the interface; without the check
        // the next call would go through a null pointer.
        if (!second_) {
            return E_UNEXPECTED;
        }
        Ref<IWlanConnectionProfileDetails> details;
        HRESULT result = second_->get_WlanConnectionProfileDetails(details.put());
        // Success without a details object is turned into a failure, so the pointer below is known
        // to be set.
        if (FAILED(result) || !details) {
            return FAILED(result) ? result : E_POINTER;
        }
        Hstring text;
        result = details->GetConnectedSsid(text.put());
        ssid = text.text();
        return result;
    }

private:
    Ref<IConnectionProfile> profile_;
    Ref<IConnectionProfile2> second_;
};

// Wraps the pending call. Cancelling and reading the error go through a separate interface of the
// same object, queried each time it is needed.
class RuntimeOperation final : public ProfileOperation {
public:
    explicit RuntimeOperation(Ref<IConnectionProfileOperation> operation) : operation_(std::move(operation)) {}
    Hresult whenDone(std::function<void(AsyncStatus)> handler) override
    {
        // The non-throwing `new` reports lack of memory as a code, like the other failures of this
        // method.
        auto *completed = new (std::nothrow) CompletedHandler(std::move(handler));
        if (!completed) {
            return E_OUTOFMEMORY;
        }
        const HRESULT result = operation_->put_Completed(completed);
        // Drops the creator's reference whether or not registration worked. If the operation holds
        // a reference, the handler lives on with it; if not, it is deleted here, along with its
        // share of the completion record.
        completed->Release();
        return result;
    }
    Hresult cancel() override
    {
        Ref<IAsyncInformation> info;
        const HRESULT result = operation_->QueryInterface(iidAsyncInfo, info.putVoid());
        return FAILED(result) ? result : info->Cancel();
    }
    Hresult errorCode(Hresult &code) override
    {
        Ref<IAsyncInformation> info;
        HRESULT result = operation_->QueryInterface(iidAsyncInfo, info.putVoid());
        if (FAILED(result)) {
            return result;
        }
        HRESULT error = S_OK;
        // Two codes are in play: the return value says whether the query worked, `error` why the
        // operation failed.
        result = info->get_ErrorCode(&error);
        code = error;
        return result;
    }
    Hresult result(std::unique_ptr<Profile> &profile) override
    {
        Ref<IConnectionProfile> connected;
        const HRESULT result = operation_->GetResults(connected.put());
        // Success with no object means there is no connected profile. `profile` then stays null,
        // which ends as `notConnected`.
        if (SUCCEEDED(result) && connected) {
            profile = std::make_unique<RuntimeProfile>(std::move(connected));
        }
        return result;
    }

private:
    Ref<IConnectionProfileOperation> operation_;
};

// An adapter taken from a listed profile; it supplies the id for the comparison and starts the
// asynchronous lookup of the connected profile.
class RuntimeAdapter final : public Adapter {
public:
    explicit RuntimeAdapter(Ref<INetworkAdapter> adapter) : adapter_(std::move(adapter)) {}
    Hresult id(AdapterId &id) override
    {
        GUID guid{};
        const HRESULT result = adapter_->get_NetworkAdapterId(&guid);
        // A failed call leaves the zeroed GUID, which the caller does not compare because it
        // checks the code first.
        id = adapterBytes(guid);
        return result;
    }
    Hresult connectedProfile(std::unique_ptr<ProfileOperation> &operation) override
    {
        Ref<IConnectionProfileOperation> pending;
        const HRESULT result = adapter_->GetConnectedProfileAsync(pending.put());
        // A success without an operation leaves the output null; `awaitProfile` turns that into
        // `eFail`.
        if (SUCCEEDED(result) && pending) {
            operation = std::make_unique<RuntimeOperation>(std::move(pending));
        }
        return result;
    }

private:
    Ref<INetworkAdapter> adapter_;
};

// A listed profile serves only as a way to its adapter; the connected profile is asked for
// separately, through that adapter.
class RuntimeListedProfile final : public ListedProfile {
public:
    explicit RuntimeListedProfile(Ref<IConnectionProfile> profile) : profile_(std::move(profile)) {}
    Hresult adapter(std::unique_ptr<Adapter> &adapter) override
    {
        Ref<INetworkAdapter> found;
        const HRESULT result = profile_->get_NetworkAdapter(found.put());
        // A profile without an adapter is passed on as success with null, and the search then
        // skips it.
        if (SUCCEEDED(result) && found) {
            adapter = std::make_unique<RuntimeAdapter>(std::move(found));
        }
        return result;
    }

private:
    Ref<IConnectionProfile> profile_;
};

class RuntimeProfileList final : public ProfileList {
public:
    explicit RuntimeProfileList(Ref<IConnectionProfileVectorView> list) : list_(std::move(list)) {}
    Hresult size(std::uint32_t &size) override
    {
        UINT32 value = 0;
        const HRESULT result = list_->get_Size(&value);
        size = value;
        return result;
    }
    // `index` must be below the value `size` returned. Each call gives a new wrapper with its own
    // reference to the item.
    Hresult at(std::uint32_t index, std::unique_ptr<ListedProfile> &profile) override
    {
        Ref<IConnectionProfile> item;
        const HRESULT result = list_->GetAt(index, item.put());
        if (SUCCEEDED(result) && item) {
            profile = std::make_unique<RuntimeListedProfile>(std::move(item));
        }
        return result;
    }

private:
    Ref<IConnectionProfileVectorView> list_;
};

// One connection of the network list manager. An adapter can have several, so the caller looks at
// each matching one until it finds one that is not public.
class ListConnection final : public NetworkConnection {
public:
    explicit ListConnection(Ref<INetworkConnection> connection) : connection_(std::move(connection)) {}
    Hresult adapterId(AdapterId &id) override
    {
        GUID guid{};
        const HRESULT result = connection_->GetAdapterId(&guid);
        id = adapterBytes(guid);
        return result;
    }
    Hresult isConnected(bool &connected) override
    {
        VARIANT_BOOL value = VARIANT_FALSE;
        const HRESULT result = connection_->get_IsConnected(&value);
        // VARIANT_TRUE is -1, not 1, so the comparison has to use the constant.
        connected = value == VARIANT_TRUE;
        return result;
    }
    Hresult category(std::int32_t &category) override
    {
        Ref<INetwork> network;
        // The category belongs to the network, not to the connection, hence the extra step.
        HRESULT result = connection_->GetNetwork(network.put());
        if (FAILED(result) || !network) {
            return FAILED(result) ? result : E_POINTER;
        }
        // The starting value is public, so the result may be used only after the returned code has
        // been checked.
        NLM_NETWORK_CATEGORY value = NLM_NETWORK_CATEGORY_PUBLIC;
        result = network->GetCategory(&value);
        category = static_cast<std::int32_t>(value);
        return result;
    }

private:
    Ref<INetworkConnection> connection_;
};

// Walks the connections one at a time and keeps the manager referenced for as long as the
// enumeration exists.
class ListEnumeration final : public ConnectionEnumeration {
public:
    ListEnumeration(Ref<INetworkListManager> manager, Ref<IEnumNetworkConnections> connections)
        : manager_(std::move(manager)), connections_(std::move(connections))
    {
    }
    Hresult next(std::unique_ptr<NetworkConnection> &connection, std::uint32_t &fetched) override
    {
        Ref<INetworkConnection> item;
        ULONG count = 0;
        const HRESULT result = connections_->Next(1, item.put(), &count);
        fetched = count;
        // At the end Next returns S_FALSE, which SUCCEEDED accepts, so the count and the pointer
        // decide whether there is an item to wrap.
        if (SUCCEEDED(result) && count == 1 && item) {
            connection = std::make_unique<ListConnection>(std::move(item));
        }
        return result;
    }

private:
    Ref<INetworkListManager> manager_;
    Ref<IEnumNetworkConnections> connections_;
};

// Carries out the system calls for one export call. The factory in `statics_` links its methods:
// `networkInformation` fills it, `connectionProfiles` uses it without a check and `uninitialize`
// releases it.
class WindowsOs final : public Os {
public:
    // S_FALSE is passed on unchanged, as the caller needs it to decide whether to uninitialise.
    Hresult initialize() override { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void uninitialize() override
    {
        statics_.reset(); // the factory goes before its apartment
        CoUninitialize();
    }
    Hresult networkInformation() override
    {
        // The string reference allocates nothing and points into `header` and the constant text.
        // It must not be deleted, and `header` has to stay in scope until the factory call has
        // returned.
        HSTRING_HEADER header{};
        HSTRING name = nullptr;
        HRESULT result = WindowsCreateStringReference(networkInformationClass,
                                                      static_cast<UINT32>(std::wcslen(networkInformationClass)),
                                                      &header, &name);
        if (FAILED(result)) {
            return result;
        }
        return RoGetActivationFactory(name, iidNetworkInformationStatics, statics_.putVoid());
    }
    Hresult connectionProfiles(std::unique_ptr<ProfileList> &list) override
    {
        Ref<IConnectionProfileVectorView> profiles;
        const HRESULT result = statics_->GetConnectionProfiles(profiles.put());
        if (SUCCEEDED(result) && profiles) {
            list = std::make_unique<RuntimeProfileList>(std::move(profiles));
        }
        return result;
    }
    Hresult createEvent(std::unique_ptr<Event> &event) override
    {
        // TRUE makes it manual-reset, FALSE leaves it unsignalled. A completion that comes before
        // the wait starts is therefore not lost.
        HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!handle) {
            // Win32 error 5 becomes 0x80070005 here, which `mapFailure` turns back into 5; other
            // errors come out as 50.
            return HRESULT_FROM_WIN32(GetLastError());
        }
        event = std::make_unique<KernelEvent>(handle);
        return S_OK;
    }
    Hresult pinLibrary() override
    {
        HMODULE module = nullptr;
        // With the from-address flag, the second argument is not a name but any address inside the
        // wanted module; `mapFailure` is linked into this library and so identifies it. The pin
        // lasts until the process ends, so repeating it on later calls does no harm.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                reinterpret_cast<LPCWSTR>(&mapFailure), &module)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        return S_OK;
    }
    Hresult networkConnections(std::unique_ptr<ConnectionEnumeration> &connections) override
    {
        Ref<INetworkListManager> manager;
        HRESULT result =
            CoCreateInstance(clsidNetworkListManager, nullptr, CLSCTX_ALL, iidNetworkListManager, manager.putVoid());
        if (FAILED(result)) {
            return result;
        }
        Ref<IEnumNetworkConnections> list;
        result = manager->GetNetworkConnections(list.put());
        if (SUCCEEDED(result) && list) {
            // The manager moves into the enumeration along with the list; otherwise its reference
            // would be released when this method returns.
            connections = std::make_unique<ListEnumeration>(std::move(manager), std::move(list));
        }
        // `list` is empty after the move above, but that branch also fills `connections`.
        return SUCCEEDED(result) && !list ? E_POINTER : result;
    }

private:
    Ref<INetworkInformationStatics> statics_;
};

} // namespace

} // namespace wendl_wifi

extern "C" {

DWORD WINAPI wendl_wifi_connection(const BYTE *adapterId, DWORD timeoutMs, WCHAR *profileName, DWORD profileCapacity,
                                   WCHAR *ssid, DWORD ssidCapacity)
{
    // A fresh object for each call, so concurrent calls share no factory. It is destroyed after
    // `connection` has returned, when `uninitialize` has already emptied `statics_`, so no COM
    // release happens outside the apartment.
    wendl_wifi::WindowsOs os;
    return wendl_wifi::connection(os, adapterId, timeoutMs, reinterpret_cast<char16_t *>(profileName),
                                  profileCapacity, reinterpret_cast<char16_t *>(ssid), ssidCapacity);
}

// Like the other export, only adapts types: argument checks and the catching of exceptions happen
// in the function it calls, so nothing that can throw belongs here.
DWORD WINAPI wendl_wifi_public_network(const BYTE *adapterId, INT32 *isPublic)
{
    wendl_wifi::WindowsOs os;
    return wendl_wifi::publicNetwork(os, adapterId, isPublic);
}

} // extern "C"
