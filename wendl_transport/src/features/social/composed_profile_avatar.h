#pragma once

#include "features/social/social_profile_types.h"

#include <QString>

#include <optional>

namespace wendl {

// An avatar made of a colour and at most one symbol. The stored symbol is always exactly one
// grapheme cluster of at most 32 UTF-8 bytes, or none.
class ComposedProfileAvatar {
public:
    static constexpr qsizetype maxSymbolBytes = 32;

    ComposedProfileAvatar() : ComposedProfileAvatar(ProfileAvatarColor::blue) {}
    explicit ComposedProfileAvatar(ProfileAvatarColor color, std::optional<QString> symbol = std::nullopt);

    // Blue without a symbol.
    static const ComposedProfileAvatar &defaultAvatar();

    // The sanitized text cut to 32 UTF-8 bytes, then its first grapheme cluster; none when
    // nothing is left.
    static std::optional<QString> cleanSymbol(const std::optional<QString> &symbol);

    ProfileAvatarColor color() const { return color_; }
    const std::optional<QString> &symbol() const { return symbol_; }
    bool isDefault() const { return color_ == ProfileAvatarColor::blue && !symbol_; }

    // The own symbol, else the cleaned fallback (a person's nickname), else "?".
    QString displaySymbol(const std::optional<QString> &fallback = std::nullopt) const;

    friend bool operator==(const ComposedProfileAvatar &, const ComposedProfileAvatar &) = default;

private:
    ProfileAvatarColor color_;
    std::optional<QString> symbol_;
};

} // namespace wendl
