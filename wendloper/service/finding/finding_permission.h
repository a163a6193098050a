#pragma once

// The finding grants: the ones this account gives its contacts and the ones it receives from them.

#include "core/json.h"
#include "features/finding/finding_control.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// What the grant stores ask of the transport for one account: whether that account is still the
// open profile, a contact's access revision (equal while nothing governing the contact's access
// changed) and the contact's standing fingerprint (none unless verified, not blocked and
// authorised; throws while the verified directory is unavailable).
struct FindingGrantChecks {
    std::function<bool()> account;
    std::function<QVariant(const QString &peer)> accessRevision;
    std::function<std::optional<QString>(const QString &peer)> standingFingerprint;
};

// One contact's finding grant as this account gave it; a withdrawn grant keeps its id with state
// false. Immutable.
class LocalFindingPermission {
public:
    // FormatError "Invalid local finding contact" for a malformed owner, fingerprint or peer, and
    // the control's own errors ("Invalid finding counter" for a revision past 4294967295).
    LocalFindingPermission(bool state, QString fingerprint, QString owner, QString peer, std::int64_t revision,
                           QString grant);

    const QString &owner() const { return owner_; }
    const QString &peer() const { return peer_; }
    const QString &fingerprint() const { return fingerprint_; }
    const wendl::FindingControl &control() const { return control_; }
    const QString &grant() const { return control_.id(); }
    std::int64_t revision() const { return control_.revision(); }
    bool state() const { return control_.state().value_or(false); }

    wendl::Json toJson() const;
    // The stored JSON text; two grants are the same when their texts are.
    QString text() const;
    // FormatError "Invalid local finding record", "Invalid local finding permission", then the
    // constructor's and the control's.
    static LocalFindingPermission parse(const wendl::Json &value);

    // The next version: a grant again gets a fresh id and revision + 1; a withdrawal keeps the id
    // and raises the revision up to 4294967295.
    LocalFindingPermission revise(bool state, std::optional<QString> fingerprint = std::nullopt) const;

    // 1 to 128 characters, none of them a control character.
    static bool validPeer(const QString &peer);

private:
    QString owner_;
    QString peer_;
    QString fingerprint_;
    wendl::FindingControl control_;
};

// A contact's grant as this account received it. Immutable.
class RemoteFindingPermission {
public:
    // FormatError "Invalid remote finding binding" for a malformed owner, fingerprint or peer, or a
    // control other than a permission.
    RemoteFindingPermission(wendl::FindingControl control, QString fingerprint, QString owner, QString peer,
                            bool conflicted = false);

    const QString &owner() const { return owner_; }
    const QString &peer() const { return peer_; }
    const QString &fingerprint() const { return fingerprint_; }
    const wendl::FindingControl &control() const { return control_; }
    std::int64_t revision() const { return control_.revision(); }
    bool state() const { return control_.state().value_or(false); }
    bool conflicted() const { return conflicted_; }

    bool same(const RemoteFindingPermission &other) const;
    RemoteFindingPermission conflict() const;

    wendl::Json toJson() const;
    QString text() const;
    // FormatError "Invalid remote finding cache", "Future remote finding cache", then the
    // constructor's and the control's.
    static RemoteFindingPermission parse(const wendl::Json &value);

private:
    QString owner_;
    QString peer_;
    QString fingerprint_;
    wendl::FindingControl control_;
    bool conflicted_ = false;
};

// The lowercase hexadecimal SHA-256 of the contact id's UTF-8 bytes, the key of its records.
QString findingPeerHash(const QString &peer);

// A hold on a grant that stays current while everything it was captured under holds; once its
// check fails or throws it stays ended.
template<typename Permission>
class FindingGrantLease {
public:
    FindingGrantLease(std::shared_ptr<const Permission> permission, std::function<bool()> check)
        : permission_(std::move(permission)), check_(std::move(check))
    {
    }

    const std::shared_ptr<const Permission> &permission() const { return permission_; }
    bool ended() const { return ended_; }
    bool current()
    {
        if (ended_) {
            return false;
        }
        bool holds = false;
        try {
            holds = check_();
        } catch (...) {
            holds = false;
        }
        if (!holds) {
            ended_ = true;
            check_ = nullptr;
        }
        return holds;
    }

private:
    std::shared_ptr<const Permission> permission_;
    std::function<bool()> check_;
    bool ended_ = false;
};

using FindingPermissionLease = FindingGrantLease<LocalFindingPermission>;
using RemoteFindingPermissionLease = FindingGrantLease<RemoteFindingPermission>;

} // namespace wendloper
