#pragma once

// A grant withdrawal that the native finding engine reported and keeps until it is applied.

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <cstddef>

namespace wendloper {

class FindingNativeRevocation {
public:
    // FormatError "Invalid native finding withdrawal" unless account and key are 64 lowercase
    // hexadecimal characters, the grant a 24-character token and the revision within 0..4294967295.
    FindingNativeRevocation(QString account, QString grant, QString key, std::int64_t revision);

    const QString &account() const { return account_; }
    const QString &key() const { return key_; }
    const QString &grant() const { return grant_; }
    std::int64_t revision() const { return revision_; }

    // The engine's map of exactly "account", "key", "grant" and "revision". FormatError "Foreign
    // native finding withdrawal" for any other value or another account, then the constructor's.
    static FindingNativeRevocation parse(const wendl::Json &value, const QString &account);

    // Whether a standing grant with these fields is the one this record withdraws.
    bool matches(bool state, const QString &owner, const QString &fingerprint, const QString &grant,
                 std::int64_t revision) const;

    // "Native finding withdrawal".
    QString text() const;

    friend bool operator==(const FindingNativeRevocation &, const FindingNativeRevocation &) = default;

private:
    QString account_;
    QString key_;
    QString grant_;
    std::int64_t revision_ = 0;
};

std::size_t qHash(const FindingNativeRevocation &revocation, std::size_t seed = 0);

} // namespace wendloper
