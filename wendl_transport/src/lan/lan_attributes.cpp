/*
 * Builds the announced attributes of a profile and measures them afterwards. An oversized set
 * throws as a whole; apart from the name, which is sanitised to its own limit, and the tag count,
 * nothing is shortened to fit.
 */
#include "lan/lan_attributes.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/social/nickname_rules.h"

namespace wendl {

OrderedMap<QString, QString> LanAttributes::of(const PeerProfile &profile)
{
    OrderedMap<QString, QString> attributes;
    attributes.emplace(QStringLiteral("id"), profile.id);
    attributes.emplace(QStringLiteral("consent"), QStringLiteral("1"));
    attributes.emplace(QStringLiteral("name"),
                       sanitizeNickname(profile.name, std::nullopt, maxNameBytes));
    // The key is left out, not sent empty, when the profile is hidden, has no age or is 17 or
    // younger.
    if (profile.visible && profile.hasAge && profile.age > 17) {
        attributes.emplace(QStringLiteral("age"), QString::number(profile.age));
    }
    attributes.emplace(QStringLiteral("gender"), profile.gender);
    attributes.emplace(QStringLiteral("visible"),
                       profile.visible ? QStringLiteral("true") : QStringLiteral("false"));
    const QStringList tags = profile.recognition.mid(0, maxTags);
    // Ten tags give "r0" with eight and "r1" with two; an empty list gives neither.
    for (qsizetype start = 0, part = 0; start < tags.size(); start += tagsPerAttribute, ++part) {
        attributes.emplace(QStringLiteral("r%1").arg(part),
                           tags.mid(start, tagsPerAttribute).join(QLatin1Char(',')));
    }

    qsizetype total = 0;
    for (const auto &[key, value] : attributes) {
        const qsizetype bytes = utf8Length(key) + utf8Length(value);
        // The two extra bytes are the length byte and the "=" that DNS-SD adds to each pair.
        total += bytes + 2;
        if (bytes > maxAttributeBytes || total > maxTotalBytes) {
            throw StateError(QStringLiteral("Discovery TXT exceeds its budget"));
        }
    }
    return attributes;
}

} // namespace wendl
