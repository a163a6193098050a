/*
 * Turns a raw nickname into display text and a reading direction, either through bindings that
 * follow the nickname property or through a one-off call. In both cases the direction is computed
 * from the sanitized text.
 */
#include "view/widgets/nickname_text_helper.h"

#include "features/social/nickname_rules.h"

#include <unicode/uchar.h>

namespace wendloper {

bool firstStrongIsRightToLeft(QStringView text)
{
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        char32_t c = *p++;
        // A surrogate pair is joined into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. An unpaired surrogate is looked up as it stands.
        if (c >= 0xD800 && c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
        }
        switch (u_charDirection(UChar32(c))) {
        case U_LEFT_TO_RIGHT:
            return false;
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
            return true;
        default:
            // Digits, spaces and punctuation decide nothing, so "12 " before a Hebrew letter still
            // gives true.
            break;
        }
    }
    return false;
}

NicknameTextHelper::NicknameTextHelper(QObject *parent) : QObject(parent)
{
    text_.setBinding([this] { return wendl::sanitizeNickname(nickname_.value()); });
    rightToLeft_.setBinding([this] { return firstStrongIsRightToLeft(text_.value()); });
}

NicknameTextHelper::Display NicknameTextHelper::display(QStringView nickname)
{
    Display shown;
    shown.text = wendl::sanitizeNickname(nickname);
    shown.rightToLeft = firstStrongIsRightToLeft(shown.text);
    return shown;
}

QString isolatedNickname(QStringView nickname)
{
    return QChar(0x2068) + NicknameTextHelper::display(nickname).text + QChar(0x2069);
}

} // namespace wendloper
