/*
 * Describes as abstract C++ structs the binary interfaces that lead from the system's network
 * information to connection profiles, their adapters and the SSID of a Wi-Fi connection. The
 * statics give a vector view of profiles; a profile gives its adapter, whose asynchronous
 * operation yields a profile again, and IConnectionProfile2 leads to the Wi-Fi details. The
 * methods return an HRESULT and deliver values through pointers. An interface pointer received
 * that way is the caller's to Release, and a received HSTRING is the caller's to delete.
 */
#pragma once

// The Windows Runtime connectivity interfaces the helper calls, declared here because the MinGW
// headers have none of them. Only the vtable slots up to the last one called are declared; the
// order of the slots is the interfaces' own. The parameterized interfaces' IIDs are in
// runtime_iids.h.

#include "runtime_iids.h"

#include <windows.h>

#include <inspectable.h>
#include <winstring.h>

namespace wendl_wifi::winrt {

inline constexpr GUID iidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID iidInspectable = {0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
// A marker interface without methods of its own: an object that answers to it declares that it may
// be called directly from any apartment.
inline constexpr GUID iidAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
inline constexpr GUID iidAsyncInfo = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID iidNetworkInformationStatics = {
    0x5074f851, 0x950d, 0x4165, {0x9c, 0x15, 0x36, 0x56, 0x19, 0x48, 0x1e, 0xea}};
inline constexpr GUID iidConnectionProfile = {
    0x71ba143c, 0x598e, 0x49d0, {0x84, 0xeb, 0x8f, 0xeb, 0xae, 0xdc, 0xc1, 0x95}};
inline constexpr GUID iidConnectionProfile2 = {
    0xe2045145, 0x4c9f, 0x400c, {0x91, 0x50, 0x7e, 0xc7, 0xd6, 0xe2, 0x88, 0x8a}};
inline constexpr GUID iidNetworkAdapter = {0x3b542e03, 0x5388, 0x496c, {0xa8, 0xa3, 0xaf, 0xfd, 0x39, 0xae, 0xc2, 0xe6}};
inline constexpr GUID iidWlanConnectionProfileDetails = {
    0x562098cb, 0xb35a, 0x4bf1, {0xa8, 0x84, 0xb7, 0x55, 0x7e, 0x88, 0xff, 0x86}};
// Copies the fields of the separate Iid type into a Windows GUID; being constexpr, it lets the
// three constants below be formed at compile time.
constexpr GUID guidOf(const iids::Iid &iid)
{
    return {iid.data1, iid.data2, iid.data3,
            {iid.data4[0], iid.data4[1], iid.data4[2], iid.data4[3], iid.data4[4], iid.data4[5], iid.data4[6],
             iid.data4[7]}};
}
inline constexpr GUID iidConnectionProfileVectorView = guidOf(iids::connectionProfileVectorView);
inline constexpr GUID iidConnectionProfileOperation = guidOf(iids::connectionProfileOperation);
inline constexpr GUID iidConnectionProfileCompletedHandler = guidOf(iids::connectionProfileCompletedHandler);

// The runtime class name, needed as an HSTRING to get the activation factory that offers
// INetworkInformationStatics.
inline constexpr wchar_t networkInformationClass[] = L"Windows.Networking.Connectivity.NetworkInformation";

// The system passes these numbers across the binary interface, so the values and the int size are
// fixed.
enum class AsyncState : int { started = 0, completed = 1, canceled = 2, error = 3 };

// Declared ahead because the types refer to each other in a circle: an operation yields a profile,
// a profile its adapter, and an adapter an operation.
struct IConnectionProfile;
struct IConnectionProfileOperation;

// The IAsyncInfo side of an asynchronous operation, reached by QueryInterface with iidAsyncInfo.
// Cancel only requests the end, and Close is not allowed while the operation is still running.
struct IAsyncInformation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32 *id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncState *status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT *code) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows Runtime delegates derive from IUnknown directly. Invoke therefore has slot 3, counted
// from 0; with IInspectable as the base it would move to slot 6 and the system would call the
// wrong function.
struct IConnectionProfileCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IConnectionProfileOperation *operation, AsyncState status) = 0;
};

// The completion handler can be set only once, and it is also invoked if the operation has already
// finished. GetResults is valid only after completion.
struct IConnectionProfileOperation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IConnectionProfileCompletedHandler *handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IConnectionProfileCompletedHandler **handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(IConnectionProfile **profile) = 0;
};

// IInspectable fills slots 0 to 5, three of them from IUnknown, so the first method here is slot 6
// and GetConnectedProfileAsync slot 11. The methods before it must stay even if nobody calls them:
// removing one would shift the later calls to other functions.
struct INetworkAdapter : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_OutboundMaxBitsPerSecond(UINT64 *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_InboundMaxBitsPerSecond(UINT64 *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IanaInterfaceType(UINT32 *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NetworkItem(IInspectable **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NetworkAdapterId(GUID *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectedProfileAsync(IConnectionProfileOperation **operation) = 0;
};

struct IConnectionProfile : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_ProfileName(HSTRING *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNetworkConnectivityLevel(int *value) = 0;
    // IInspectable stands in for result types that are not declared here; each is one pointer
    // wide, so the signature still fits.
    virtual HRESULT STDMETHODCALLTYPE GetNetworkNames(IInspectable **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionCost(IInspectable **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDataPlanStatus(IInspectable **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NetworkAdapter(INetworkAdapter **value) = 0;
};

struct IWlanConnectionProfileDetails : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetConnectedSsid(HSTRING *value) = 0;
};

// A further interface of the same profile object. It does not derive from IConnectionProfile, so
// it has to be obtained by QueryInterface and not by a cast.
struct IConnectionProfile2 : IInspectable {
    // boolean is the one-byte Windows type; a four-byte BOOL would be only partly written by the
    // call.
    virtual HRESULT STDMETHODCALLTYPE get_IsWwanConnectionProfile(boolean *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWlanConnectionProfile(boolean *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WwanConnectionProfileDetails(IInspectable **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WlanConnectionProfileDetails(IWlanConnectionProfileDetails **value) = 0;
};

// Valid indexes run from 0 to the size minus 1; GetAt fails for others.
struct IConnectionProfileVectorView : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IConnectionProfile **item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32 *size) = 0;
};

struct INetworkInformationStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetConnectionProfiles(IConnectionProfileVectorView **profiles) = 0;
};

} // namespace wendl_wifi::winrt
