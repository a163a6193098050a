#pragma once

// The XML document of a plain Windows toast: a title, a body and the launch arguments handed back
// on a click. Plain C++ so that both the toast code and the tests build it.

#include <optional>
#include <string>

namespace wendloper::native {

// `text` with the five XML special characters escaped, for element text and attribute values
// alike; characters XML 1.0 does not allow are dropped.
inline std::u16string xmlEscaped(const std::u16string &text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        case u'\'': out += u"&apos;"; break;
        default:
            if (c >= 0x20 || c == u'\t' || c == u'\n' || c == u'\r') {
                if (c != 0xFFFE && c != 0xFFFF) {
                    out += c;
                }
            }
        }
    }
    return out;
}

inline std::u16string toastDocument(const std::u16string &title, const std::u16string &body,
                                    const std::optional<std::u16string> &launch)
{
    std::u16string xml = u"<toast";
    if (launch) {
        xml += u" launch=\"" + xmlEscaped(*launch) + u"\"";
    }
    xml += u"><visual><binding template=\"ToastGeneric\"><text>" + xmlEscaped(title) + u"</text><text>" +
           xmlEscaped(body) + u"</text></binding></visual></toast>";
    return xml;
}

} // namespace wendloper::native
