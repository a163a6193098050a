/*
 * Derives the two colours and the text of an avatar from a name, an integer colour code and a
 * symbol. The setters keep the raw input and emit the shared changed() signal only for a value
 * that differs. Nothing derived is cached: each derived getter builds the composed avatar afresh
 * through avatarOf, so the three inputs may be set in any order.
 */
#include "view/widgets/social_avatar_helper.h"

namespace wendloper {

SocialAvatarColors socialAvatarColors(wendl::ProfileAvatarColor color)
{
    switch (color) {
    // Blue leaves the switch for the return below, which thereby also serves a value that matches
    // no case.
    case wendl::ProfileAvatarColor::blue:
        break;
    case wendl::ProfileAvatarColor::teal:
        return {QColor(0xC6, 0xEE, 0xEA), QColor(0x00, 0x4F, 0x49)};
    case wendl::ProfileAvatarColor::green:
        return {QColor(0xD3, 0xEC, 0xC8), QColor(0x1E, 0x55, 0x2F)};
    case wendl::ProfileAvatarColor::violet:
        return {QColor(0xE7, 0xDC, 0xFF), QColor(0x4A, 0x2C, 0x8A)};
    case wendl::ProfileAvatarColor::grey:
        return {QColor(0xE1, 0xE1, 0xE1), QColor(0x42, 0x42, 0x42)};
    }
    return {QColor(0xD6, 0xE3, 0xFF), QColor(0x0B, 0x3D, 0x91)};
}

wendl::ComposedProfileAvatar SocialAvatarHelper::avatarOf(int color, const QString &symbol)
{
    wendl::ProfileAvatarColor known = wendl::ProfileAvatarColor::blue;
    // Compares with the listed enumerators instead of casting, so a code equal to none of them
    // keeps the initial blue. A new colour has to be added here as well as in the switch above.
    for (wendl::ProfileAvatarColor candidate :
         {wendl::ProfileAvatarColor::blue, wendl::ProfileAvatarColor::teal, wendl::ProfileAvatarColor::green,
          wendl::ProfileAvatarColor::violet, wendl::ProfileAvatarColor::grey}) {
        if (int(candidate) == color) {
            known = candidate;
        }
    }
    return wendl::ComposedProfileAvatar(known, symbol.isEmpty() ? std::nullopt : std::optional<QString>(symbol));
}

void SocialAvatarHelper::setName(const QString &name)
{
    if (name_ != name) {
        name_ = name;
        Q_EMIT changed();
    }
}

void SocialAvatarHelper::setAvatarColor(int color)
{
    // An unknown code is stored as given; it becomes blue only when a getter passes it through
    // avatarOf.
    if (color_ != color) {
        color_ = color;
        Q_EMIT changed();
    }
}

void SocialAvatarHelper::setAvatarSymbol(const QString &symbol)
{
    if (symbol_ != symbol) {
        symbol_ = symbol;
        Q_EMIT changed();
    }
}

QString SocialAvatarHelper::symbol() const
{
    return avatarOf(color_, symbol_).displaySymbol(name_);
}

QColor SocialAvatarHelper::background() const
{
    return socialAvatarColors(avatarOf(color_, symbol_).color()).background;
}

QColor SocialAvatarHelper::foreground() const
{
    return socialAvatarColors(avatarOf(color_, symbol_).color()).foreground;
}

} // namespace wendloper
