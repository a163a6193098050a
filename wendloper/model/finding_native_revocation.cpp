/*
 * Checks and holds one withdrawal record made of an account, a key, a grant and a revision. parse
 * settles the shape of the JSON map and whether it belongs to the expected account, then hands the
 * values to the constructor, which checks their format and range. The class has no setters, so
 * matches and qHash simply read fields that were checked at construction.
 */
#include "model/finding_native_revocation.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <QHashFunctions>

namespace wendloper {

namespace {

bool isToken(const QString &text)
{
    if (text.size() != 24) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool fits = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '-' || u == '_';
        if (!fits) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void foreign()
{
    wendl::raise<wendl::FormatError>("Foreign native finding withdrawal");
}

} // namespace

FindingNativeRevocation::FindingNativeRevocation(QString account, QString grant, QString key, std::int64_t revision)
    : account_(std::move(account)), key_(std::move(key)), grant_(std::move(grant)), revision_(revision)
{
    // The checks read the members because the parameters have already been moved from. grant and
    // key are both QString, so swapped arguments compile, but their required lengths of 24 and 64
    // refuse them here.
    if (!wendl::isLowerHex(account_, 64) || !wendl::isLowerHex(key_, 64) || !isToken(grant_) || revision_ < 0 ||
        revision_ > 4294967295LL) {
        wendl::raise<wendl::FormatError>("Invalid native finding withdrawal");
    }
}

FindingNativeRevocation FindingNativeRevocation::parse(const wendl::Json &value, const QString &account)
{
    // Exactly four entries, together with the four lookups below, leave no room for an unknown
    // key.
    if (!value.is_object() || value.size() != 4) {
        foreign();
    }
    const wendl::Json *owner = wendl::json::field(value, "account");
    const wendl::Json *key = wendl::json::field(value, "key");
    const wendl::Json *grant = wendl::json::field(value, "grant");
    const wendl::Json *revision = wendl::json::field(value, "revision");
    if (!owner || !owner->is_string() || wendl::json::toQString(*owner) != account || !key || !key->is_string() ||
        !grant || !grant->is_string() || !revision || !revision->is_number_integer()) {
        foreign();
    }
    // The value is known to be an integer here, so an empty result is reported as invalid, not as
    // foreign.
    const std::optional<std::int64_t> number = wendl::json::integer(*revision);
    if (!number) {
        wendl::raise<wendl::FormatError>("Invalid native finding withdrawal");
    }
    return FindingNativeRevocation(account, wendl::json::toQString(*grant), wendl::json::toQString(*key), *number);
}

bool FindingNativeRevocation::matches(bool state, const QString &owner, const QString &fingerprint,
                                      const QString &grant, std::int64_t revision) const
{
    // With state false nothing matches, even if the other four fields agree.
    return state && owner == account_ && fingerprint == key_ && grant == grant_ && revision == revision_;
}

QString FindingNativeRevocation::text() const
{
    return QStringLiteral("Native finding withdrawal");
}

std::size_t qHash(const FindingNativeRevocation &revocation, std::size_t seed)
{
    return qHashMulti(seed, revocation.account(), revocation.key(), revocation.grant(), revocation.revision());
}

} // namespace wendloper
