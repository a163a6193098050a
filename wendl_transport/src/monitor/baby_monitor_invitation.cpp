/*
 * Makes, reads and redeems single-use monitor invitations. An invitation and its grant share one
 * State, so retirement reaches both and the grant can outlive the invitation object. No timer
 * runs: expiry and lost permission are noticed when available, consume or the grant's current is
 * called, and that call sets retired, which nothing here clears.
 */
#include "monitor/baby_monitor_invitation.h"

#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_control.h"

#include <QByteArrayView>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

namespace wendl {
namespace {

const QString kScheme = QStringLiteral("wendloper");
const QString kHost = QStringLiteral("monitor");
const QString kVersion = QStringLiteral("v");
const QString kFrom = QStringLiteral("from");
const QString kId = QStringLiteral("id");

[[noreturn]] void unsupported()
{
    raise<FormatError>("Unsupported monitor invitation");
}

bool validPeer(const QString &peer)
{
    return !peer.isEmpty() && peer.size() <= BabyMonitorQr::maxFromLength;
}

bool sameId(const QString &a, const QString &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Constant-time comparison keeps the timing from showing how much of a guessed id matched. It
    // works on bytes, hence two per UTF-16 unit.
    return crypto::constantTimeEquals(
        QByteArrayView(reinterpret_cast<const char *>(a.utf16()), a.size() * qsizetype(sizeof(char16_t))),
        QByteArrayView(reinterpret_cast<const char *>(b.utf16()), b.size() * qsizetype(sizeof(char16_t))));
}

} // namespace

BabyMonitorQr::BabyMonitorQr(QString from, QString id) : from_(std::move(from)), id_(std::move(id))
{
    if (!validPeer(from_)) {
        raise<FormatError>("Invalid monitor alias");
    }
    // The result is dropped; the call is here for its check, which throws when the id is no token.
    InventoryIds::pack({id_});
}

QString BabyMonitorQr::encode() const
{
    // Percent-encoding keeps an identity from breaking the query: "a&b" travels as "a%26b" and
    // stays one value.
    return kScheme + QStringLiteral("://") + kHost + QStringLiteral("?v=1&from=") +
           QString::fromLatin1(QUrl::toPercentEncoding(from_)) + QStringLiteral("&id=") +
           QString::fromLatin1(QUrl::toPercentEncoding(id_));
}

BabyMonitorQr BabyMonitorQr::parse(const QString &text)
{
    // Checked before parsing, so oversized text costs no URL work.
    if (text.size() > maxUriLength) {
        raise<FormatError>("Oversized monitor invitation");
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        raise<FormatError>(url.errorString());
    }
    if (url.scheme().toLower() != kScheme || url.host().toLower() != kHost || !url.userInfo().isEmpty() ||
        url.port() != -1 || !url.path().isEmpty() || url.hasFragment() ||
        !url.hasQuery()) {
        unsupported();
    }
    // Split while still encoded, so that an escaped "&" or "=" inside a value does not act as a
    // separator. Values are decoded only when read below.
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    const QList<std::pair<QString, QString>> items = query.queryItems(QUrl::FullyEncoded);
    QSet<QString> names;
    for (const auto &item : items) {
        // queryItemValue returns the first match, so a repeated name would otherwise hide its
        // second value.
        if (names.contains(item.first)) {
            unsupported();
        }
        names.insert(item.first);
    }
    // Names are distinct by now, so three items that include these three leave no room for an
    // unknown parameter.
    if (items.size() != 3 || !names.contains(kVersion) || !names.contains(kFrom) || !names.contains(kId) ||
        query.queryItemValue(kVersion, QUrl::FullyDecoded) != QStringLiteral("1")) {
        unsupported();
    }
    return BabyMonitorQr(query.queryItemValue(kFrom, QUrl::FullyDecoded),
                         query.queryItemValue(kId, QUrl::FullyDecoded));
}

struct BabyMonitorInvitation::State {
    BabyMonitorQr qr;
    std::function<bool(const QString &)> contactAllowed;
    std::function<bool()> permitted;
    std::function<Micros()> now;
    Micros createdAt;
    bool retired = false;
    std::optional<QString> consumedBy;
    // The grant made from it; `granted` stays set when the grant object is gone.
    const BabyMonitorGrant *grant = nullptr;
    bool granted = false;

    // The limit itself counts as expired: a join at 119 s is in time, one at exactly 120 s is not.
    bool expired() const { return now() - createdAt >= joinWindow; }
};

BabyMonitorInvitation::BabyMonitorInvitation(QString ownIdentity,
                                             std::function<bool(const QString &peer)> contactAllowed,
                                             std::function<bool()> permitted, std::function<Micros()> now)
{
    // Read before `now` is moved into the state below.
    const Micros createdAt = now();
    state_ = std::make_shared<State>(State{
        .qr = BabyMonitorQr(std::move(ownIdentity), SocialProfileControl::newToken()),
        .contactAllowed = std::move(contactAllowed),
        .permitted = std::move(permitted),
        .now = std::move(now),
        .createdAt = createdAt,
    });
}

BabyMonitorInvitation::~BabyMonitorInvitation() = default;

const BabyMonitorQr &BabyMonitorInvitation::qr() const
{
    return state_->qr;
}

bool BabyMonitorInvitation::retired() const
{
    return state_->retired;
}

void BabyMonitorInvitation::retire()
{
    state_->retired = true;
}

const std::optional<QString> &BabyMonitorInvitation::consumedBy() const
{
    return state_->consumedBy;
}

bool BabyMonitorInvitation::available()
{
    State &state = *state_;
    // Once granted, the time limit is left to BabyMonitorGrant::current, which applies it until
    // activation.
    if (!state.retired && (!state.permitted() || (!state.granted && state.expired()))) {
        state.retired = true;
    }
    return !state.retired && !state.granted;
}

std::shared_ptr<BabyMonitorGrant> BabyMonitorInvitation::consume(const QString &peer, const QString &session)
{
    // A join refused for its peer or id changes nothing, so the right contact can still use the
    // invitation afterwards.
    if (!available() || !validPeer(peer) || !state_->contactAllowed(peer) || !sameId(session, state_->qr.id())) {
        return nullptr;
    }
    state_->consumedBy = peer;
    auto grant = std::make_shared<BabyMonitorGrant>(state_, peer);
    state_->grant = grant.get();
    state_->granted = true;
    return grant;
}

BabyMonitorGrant::BabyMonitorGrant(std::shared_ptr<BabyMonitorInvitation::State> invitation, QString peer)
    : invitation_(std::move(invitation)), peer_(std::move(peer))
{
}

bool BabyMonitorGrant::current()
{
    BabyMonitorInvitation::State &state = *invitation_;
    // Retiring here makes the loss permanent: a contact allowed again later does not revive the
    // grant.
    if (!state.retired &&
        (!state.permitted() || !state.contactAllowed(peer_) || (!activated_ && state.expired()))) {
        state.retired = true;
    }
    // The stored pointer is only compared, never dereferenced, so it may outlast the grant.
    return !state.retired && state.grant == this && state.consumedBy == peer_;
}

bool BabyMonitorGrant::activate()
{
    // Activating at 119 s succeeds and lifts the limit; a first try at 120 s retires the
    // invitation instead.
    if (activated_ || !current()) {
        return false;
    }
    activated_ = true;
    return true;
}

} // namespace wendl
