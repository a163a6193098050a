/*
 * Keeps an avatar's symbol in its cleaned form: the constructor and the fallback display both go
 * through cleanSymbol(), so they follow the same rules.
 */
#include "features/social/composed_profile_avatar.h"

#include "features/social/grapheme_clusters.h"
#include "features/social/nickname_rules.h"

namespace wendl {

ComposedProfileAvatar::ComposedProfileAvatar(ProfileAvatarColor color, std::optional<QString> symbol)
    : color_(color), symbol_(cleanSymbol(symbol))
{
}

const ComposedProfileAvatar &ComposedProfileAvatar::defaultAvatar()
{
    static const ComposedProfileAvatar avatar;
    return avatar;
}

std::optional<QString> ComposedProfileAvatar::cleanSymbol(const std::optional<QString> &symbol)
{
    if (!symbol) {
        return std::nullopt;
    }
    // The byte budget keeps whole clusters only, so a first cluster longer than 32 bytes leaves
    // nothing and the symbol becomes none.
    const QString cleaned = sanitizeNickname(*symbol, std::nullopt, maxSymbolBytes);
    if (cleaned.isEmpty()) {
        return std::nullopt;
    }
    return GraphemeClusters::first(cleaned, 1);
}

QString ComposedProfileAvatar::displaySymbol(const std::optional<QString> &fallback) const
{
    if (symbol_) {
        return *symbol_;
    }
    // A fallback of "Anna" shows "A".
    return cleanSymbol(fallback).value_or(QStringLiteral("?"));
}

} // namespace wendl
