/*
 * Shows, replaces and removes Windows toasts and hands clicks on them to one callback.
 * Initialization stores the callback, registers a COM class factory and creates the notifier that
 * showing needs. On a click COM asks the factory for an activator, whose Activate passes the
 * launch arguments to deliver(), which calls the callback or keeps them for later pickup. One
 * process-wide state joins these paths, and disposal takes registration and notifier down again.
 */
#include "platform/toast_notifications_native.h"

#include "platform/toast_document.h"
#include "platform/toast_winrt.h"

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <mutex>
#include <string>

namespace wendloper::native {
namespace {

using namespace winrt;

// Showing and removing must use the same group, since a toast is found again by tag and group
// together.
const wchar_t *const kGroup = L"wendloper";

// Copies unit by unit: wchar_t is 16 bits wide on Windows, so surrogate pairs pass through
// unchanged.
std::wstring wide(const std::u16string &text)
{
    return std::wstring(text.begin(), text.end());
}

// An HSTRING owned for the length of a call.
class Text {
public:
    // A failed creation leaves a null handle, which the Windows Runtime reads as the empty string,
    // so a caller sees the failure only through what the later call makes of that.
    explicit Text(const std::wstring &text)
    {
        if (FAILED(::WindowsCreateString(text.c_str(), UINT32(text.size()), &value_))) {
            value_ = nullptr;
        }
    }
    ~Text() { ::WindowsDeleteString(value_); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    HSTRING get() const { return value_; }

private:
    HSTRING value_ = nullptr;
};

// Owns one COM reference. It takes over the reference a call writes through out() and adds none
// itself; copying is barred because two owners would release the same reference twice.
template<typename T>
class Ref {
public:
    Ref() = default;
    ~Ref() { reset(); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    T **out()
    {
        // Drops a held interface first, or the callee would overwrite the pointer and leak its
        // reference.
        reset();
        return &value_;
    }
    void **outVoid() { return reinterpret_cast<void **>(out()); }
    T *get() const { return value_; }
    T *operator->() const { return value_; }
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

// A zero cookie means no class object is registered and a null notifier means none was created;
// initialization and disposal test these to decide what is left to do. The launch arguments hold
// one click at most, so a later one overwrites an earlier one.
struct State {
    std::mutex lock;
    ToastActivation onActivate;
    bool stopped = false;
    std::optional<std::u16string> launch;
    std::wstring appUserModelId;
    DWORD cookie = 0;
    IToastNotifier *notifier = nullptr;
};

State &state()
{
    static State instance;
    return instance;
}

// After a stop the click is dropped; without a callback it is stored for
// takeToastLaunchArguments().
void deliver(const std::u16string &arguments)
{
    ToastActivation handler;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        if (state().stopped) {
            return;
        }
        if (!state().onActivate) {
            state().launch = arguments;
            return;
        }
        // The callback is copied under the lock and called outside it: the mutex is not recursive,
        // so a callback that calls takeToastLaunchArguments() or stopToastCallbacks() would
        // otherwise deadlock.
        handler = state().onActivate;
    }
    handler(arguments);
}

class Activator final : public INotificationActivationCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override
    {
        if (!object) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_INotificationActivationCallback)) {
            *object = static_cast<INotificationActivationCallback *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Activate(LPCWSTR, LPCWSTR invokedArgs, const NOTIFICATION_USER_INPUT_DATA *,
                                       ULONG) override
    {
        // Constructing a wstring from a null pointer is undefined, so missing arguments become an
        // empty string.
        const std::wstring arguments = invokedArgs ? invokedArgs : L"";
        deliver(std::u16string(arguments.begin(), arguments.end()));
        return S_OK;
    }

private:
    // Starts at one for the creator, who must call Release() once; the object deletes itself at
    // zero.
    std::atomic<ULONG> references_{1};
};

class ActivatorFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override
    {
        if (!object) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID iid, void **object) override
    {
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        // The count goes from 1 to 2 when QueryInterface succeeds and back to 1 with the Release,
        // leaving the caller's reference. For an unsupported interface it goes from 1 to 0 and the
        // activator is deleted.
        Activator *activator = new Activator();
        const HRESULT result = activator->QueryInterface(iid, object);
        activator->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    std::atomic<ULONG> references_{1};
};

// The user model id's registration that points Windows at the activator (current user only).
void registerActivator(const std::wstring &appUserModelId, const std::wstring &braced)
{
    const std::wstring key = L"Software\\Classes\\AppUserModelId\\" + appUserModelId;
    // REG_SZ sizes are in bytes and include the terminating null: these 9 characters give (9 + 1)
    // * 2 = 20.
    const std::wstring name = L"Wendloper";
    ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"DisplayName", REG_SZ, name.c_str(),
                      DWORD((name.size() + 1) * sizeof(wchar_t)));
    ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"CustomActivator", REG_SZ, braced.c_str(),
                      DWORD((braced.size() + 1) * sizeof(wchar_t)));
}

bool managerStatics(Ref<IToastNotificationManagerStatics> &statics)
{
    const Text name(kToastNotificationManager);
    return SUCCEEDED(::RoGetActivationFactory(name.get(), IID_IToastNotificationManagerStatics, statics.outVoid()));
}

std::wstring tagOf(int id)
{
    return std::to_wstring(id);
}

} // namespace

// May be called again: the callback is replaced and a past stop is lifted, while an existing
// registration and notifier are kept. If creating the notifier fails, the registration stays and a
// retry goes straight to the notifier.
bool initializeToasts(const std::u16string &appUserModelId, const std::u16string &activatorGuid,
                      ToastActivation onActivate)
{
    const HRESULT initialized = ::RoInitialize(RO_INIT_SINGLETHREADED);
    // RPC_E_CHANGED_MODE means the thread already belongs to another kind of apartment; COM is
    // usable there, so it is no failure.
    if (FAILED(initialized) && initialized != RPC_E_CHANGED_MODE) {
        return false;
    }
    State &s = state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.onActivate = std::move(onActivate);
        s.stopped = false;
        s.appUserModelId = wide(appUserModelId);
    }
    // CLSIDFromString accepts a GUID only with its braces, and the registry value takes the same
    // form.
    const std::wstring braced = L"{" + wide(activatorGuid) + L"}";
    if (s.cookie == 0) {
        CLSID clsid;
        if (FAILED(::CLSIDFromString(braced.c_str(), &clsid))) {
            return false;
        }
        registerActivator(s.appUserModelId, braced);
        ActivatorFactory *factory = new ActivatorFactory();
        const HRESULT registered =
            ::CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &s.cookie);
        // COM holds its own reference to a registered factory, so this gives up the creator's;
        // after a failed registration it deletes the factory.
        factory->Release();
        if (FAILED(registered)) {
            s.cookie = 0;
            return false;
        }
    }
    if (!s.notifier) {
        Ref<IToastNotificationManagerStatics> statics;
        if (!managerStatics(statics)) {
            return false;
        }
        const Text id(s.appUserModelId);
        if (FAILED(statics->CreateToastNotifierWithId(id.get(), &s.notifier))) {
            s.notifier = nullptr;
            return false;
        }
    }
    return true;
}

// Builds the toast in steps, each needing the one before: an empty XML document, its content, a
// notification made from it, then tag and group, then Show. The first failure returns false, and
// the Ref objects release what was obtained so far.
bool showToast(int id, const std::u16string &title, const std::u16string &body,
               const std::optional<std::u16string> &launch)
{
    State &s = state();
    if (!s.notifier) {
        return false;
    }
    Ref<IInspectable> document;
    {
        const Text name(kXmlDocument);
        if (FAILED(::RoActivateInstance(name.get(), document.out()))) {
            return false;
        }
    }
    // Two interfaces of the same document: one loads the text, the other is what the factory
    // accepts.
    Ref<IXmlDocumentIO> io;
    Ref<IXmlDocument> xml;
    if (FAILED(document->QueryInterface(IID_IXmlDocumentIO, io.outVoid())) ||
        FAILED(document->QueryInterface(IID_IXmlDocument, xml.outVoid()))) {
        return false;
    }
    // Every text is escaped into the document: nothing given can add elements or attributes.
    const Text content(wide(toastDocument(title, body, launch)));
    if (FAILED(io->LoadXml(content.get()))) {
        return false;
    }
    Ref<IToastNotificationFactory> factory;
    {
        const Text name(kToastNotification);
        if (FAILED(::RoGetActivationFactory(name.get(), IID_IToastNotificationFactory, factory.outVoid()))) {
            return false;
        }
    }
    Ref<IToastNotification> toast;
    if (FAILED(factory->CreateToastNotification(xml.get(), toast.out()))) {
        return false;
    }
    Ref<IToastNotification2> tagged;
    if (FAILED(toast->QueryInterface(IID_IToastNotification2, tagged.outVoid()))) {
        return false;
    }
    // Tag and group have to be set before Show, as they decide which toast is replaced: id 7 gives
    // tag "7", and showing id 7 again takes the place of the first.
    const Text tag(tagOf(id));
    const Text group(kGroup);
    if (FAILED(tagged->put_Tag(tag.get())) || FAILED(tagged->put_Group(group.get()))) {
        return false;
    }
    return SUCCEEDED(s.notifier->Show(toast.get()));
}

// Works without the notifier, through the notification history, but needs the user model id stored
// by initializeToasts().
bool cancelToast(int id)
{
    State &s = state();
    Ref<IToastNotificationManagerStatics> statics;
    if (!managerStatics(statics)) {
        return false;
    }
    Ref<IToastNotificationManagerStatics2> statics2;
    if (FAILED(statics->QueryInterface(IID_IToastNotificationManagerStatics2, statics2.outVoid()))) {
        return false;
    }
    Ref<IToastNotificationHistory> history;
    if (FAILED(statics2->get_History(history.out()))) {
        return false;
    }
    const Text tag(tagOf(id));
    const Text group(kGroup);
    const Text app(s.appUserModelId);
    // A desktop program without a package names its user model id.
    return SUCCEEDED(history->RemoveGroupedTagWithId(tag.get(), group.get(), app.get()));
}

std::optional<std::u16string> takeToastLaunchArguments()
{
    std::lock_guard<std::mutex> hold(state().lock);
    std::optional<std::u16string> launch = std::move(state().launch);
    // A moved-from optional still counts as holding a value, so without the reset the next call
    // would return arguments again.
    state().launch.reset();
    return launch;
}

void stopToastCallbacks()
{
    std::lock_guard<std::mutex> hold(state().lock);
    state().stopped = true;
    state().onActivate = {};
}

void disposeToasts()
{
    // Stopping first makes clicks that arrive during the teardown end in deliver(). Clearing
    // cookie and notifier afterwards lets a second call do nothing more and a later initialization
    // build both anew.
    stopToastCallbacks();
    State &s = state();
    if (s.cookie != 0) {
        ::CoRevokeClassObject(s.cookie);
        s.cookie = 0;
    }
    if (s.notifier) {
        s.notifier->Release();
        s.notifier = nullptr;
    }
}

} // namespace wendloper::native
