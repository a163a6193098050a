// The shell's protocol associations: AssocQueryStringW asks for the command registered for the
// scheme, ShellExecuteExW hands the URL to it.

#include "url_launcher_native.h"

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <string>

namespace wendloper::native {
namespace {

std::wstring wide(const std::u16string &text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

bool schemeHasHandler(const std::u16string &scheme)
{
    try {
        const std::wstring name = wide(scheme);
        DWORD length = 0;
        const HRESULT result =
            AssocQueryStringW(ASSOCF_IS_PROTOCOL, ASSOCSTR_COMMAND, name.c_str(), L"open", nullptr, &length);
        // S_FALSE: the size of the command was returned, so one is registered.
        return (result == S_OK || result == S_FALSE) && length > 1;
    } catch (...) {
        return false;
    }
}

bool openUrl(const std::u16string &url)
{
    try {
        const std::wstring target = wide(url);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        // The worker thread ends after the call: the shell must finish with the URL before it returns.
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = target.c_str();
        info.nShow = SW_SHOWNORMAL;
        return ShellExecuteExW(&info) != FALSE;
    } catch (...) {
        return false;
    }
}

} // namespace wendloper::native
