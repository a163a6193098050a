/*
 * Describes binary interfaces for calling the Windows toast runtime without its SDK headers.
 * Runtime class names lead to a factory or a new object, IIDs select an interface on it, and the
 * structs give the virtual table through which calls go. A call is bound to its position in the
 * table, so methods must keep their order, number and signatures; a moved or dropped line would
 * make later calls land in the wrong function.
 */
#pragma once

// The Windows Runtime toast interfaces this program calls, which the mingw-w64 headers lack
// (windows.ui.notifications, windows.data.xml.dom, the COM toast activator). Only the members
// called are named; the others hold their places in the virtual tables. IIDs as the SDK
// publishes them.

#include <windows.h>

#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

namespace wendloper::native::winrt {

// Each IID must belong to the struct of the same name: QueryInterface hands back a table laid out
// for the IID, and the caller casts it to the struct unchecked.
inline constexpr IID IID_IToastNotificationManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
inline constexpr IID IID_IToastNotificationManagerStatics2 = {
    0x7ab93c52, 0x0e48, 0x4750, {0xba, 0x9d, 0x1a, 0x41, 0x13, 0x98, 0x18, 0x47}};
inline constexpr IID IID_IToastNotificationHistory = {
    0x5caddc63, 0x01d3, 0x4c97, {0x98, 0x6f, 0x05, 0x33, 0x48, 0x3f, 0xee, 0x14}};
inline constexpr IID IID_IToastNotifier = {
    0x75927b93, 0x03f3, 0x41ec, {0x91, 0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7}};
inline constexpr IID IID_IToastNotificationFactory = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
inline constexpr IID IID_IToastNotification = {
    0x997e2675, 0x059e, 0x4e60, {0x8b, 0x06, 0x17, 0x60, 0x91, 0x7c, 0x8b, 0x80}};
inline constexpr IID IID_IToastNotification2 = {
    0x9dfb9fd1, 0x143a, 0x490e, {0x90, 0xbf, 0xb9, 0xfb, 0xa7, 0x13, 0x2d, 0xe7}};
inline constexpr IID IID_IXmlDocument = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
inline constexpr IID IID_IXmlDocumentIO = {
    0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
inline constexpr IID IID_INotificationActivationCallback = {
    0x53e31837, 0x6600, 0x4a81, {0x93, 0x95, 0x75, 0xcf, 0xfe, 0x74, 0x6f, 0x94}};

// The first two are passed to RoGetActivationFactory for their factory interfaces, the last to
// RoActivateInstance, which creates the document directly.
inline constexpr const wchar_t *kToastNotificationManager = L"Windows.UI.Notifications.ToastNotificationManager";
inline constexpr const wchar_t *kToastNotification = L"Windows.UI.Notifications.ToastNotification";
inline constexpr const wchar_t *kXmlDocument = L"Windows.Data.Xml.Dom.XmlDocument";

// Windows.UI.Notifications.IToastNotification: called through IToastNotification2 only.
struct IToastNotification : public IInspectable {};

// Windows.Data.Xml.Dom.IXmlDocument: handed to the toast factory as it is.
struct IXmlDocument : public IInspectable {};

// IInspectable fills table slots 0 to 5 (three from IUnknown, three of its own), so LoadXml is
// slot 6. The same count applies to the other structs derived from it.
struct IXmlDocumentIO : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable *settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable *file, IInspectable **operation) = 0;
};

// Reached by QueryInterface on a finished notification; the setters return an HRESULT that has to
// be checked before the toast is shown.
struct IToastNotification2 : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Tag(HSTRING *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Group(HSTRING value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Group(HSTRING *value) = 0;
    // The Windows type boolean is one byte, unlike the four-byte BOOL, and must not be swapped for
    // it.
    virtual HRESULT STDMETHODCALLTYPE put_SuppressPopup(boolean value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SuppressPopup(boolean *value) = 0;
};

// Out parameters here and below return an owned reference that the caller must release.
struct IToastNotificationFactory : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument *content, IToastNotification **value) = 0;
};

// Comes from CreateToastNotifierWithId and is bound to the user model id given there.
struct IToastNotifier : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification *notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification *notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Setting(INT32 *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable *scheduledToast) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable *scheduledToast) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable **value) = 0;
};

// The variants with an id take the application explicitly. RemoveGroupedTagWithId must stay third,
// in slot 8 after the two group removals.
struct IToastNotificationHistory : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RemoveGroup(HSTRING group) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGroupWithId(HSTRING group, HSTRING applicationId) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTagWithId(HSTRING tag, HSTRING group, HSTRING applicationId) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTag(HSTRING tag, HSTRING group) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING tag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearWithId(HSTRING applicationId) = 0;
};

// The entry point for both paths: it creates the notifier, and a query on it yields the second
// statics interface.
struct IToastNotificationManagerStatics : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING applicationId, IToastNotifier **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(INT32 type, IXmlDocument **value) = 0;
};

// Gives access to the notification history, from which toasts are removed.
struct IToastNotificationManagerStatics2 : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_History(IToastNotificationHistory **value) = 0;
};

// One key and value pair of toast input; Activate receives an array of them with its length in
// count.
struct NOTIFICATION_USER_INPUT_DATA {
    LPCWSTR Key;
    LPCWSTR Value;
};

// The COM interface a toast activator implements: Windows calls it with the toast's launch
// arguments when the user clicks a toast.
struct INotificationActivationCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(LPCWSTR appUserModelId, LPCWSTR invokedArgs,
                                               const NOTIFICATION_USER_INPUT_DATA *data, ULONG count) = 0;
};

} // namespace wendloper::native::winrt
