/*
 * Keeps the user's local moderation choices in the preference store and answers from them what may
 * be shown. Each list change passes through serial(), waits for the load and ends in update(), so
 * changes never interleave. A property changes only after the store has reported success. The
 * visibility checks read the lists in memory without waiting, and those are empty until the load
 * has filled them.
 */
#include "service/account/community_policy_service.h"

#include "model/message.h"
#include "platform/preference_store.h"
#include "service/core/service_log.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"

#include <initializer_list>

namespace wendloper {
namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

bool isReportKind(const QString &kind)
{
    // The match is exact, case included: "Area" is refused.
    for (const char *known : {"area", "private", "group", "profile"}) {
        if (kind == QLatin1String(known)) {
            return true;
        }
    }
    return false;
}

} // namespace

CommunityPolicyService::CommunityPolicyService(PreferenceStore &preferences, FeatureStore records)
    : preferences_(preferences), records_(std::move(records))
{
}

CommunityPolicyService::~CommunityPolicyService() = default;

void CommunityPolicyService::onInit()
{
    ready();
}

wendl::Future<void> CommunityPolicyService::ready()
{
    // ready_ is never cleared, so a failed load stays failed for each change that waits on it.
    if (!ready_) {
        ready_ = wendl::share(load());
    }
    return *ready_;
}

QCoro::Task<> CommunityPolicyService::load()
{
    const std::optional<qint64> version = preferences_.getInt(key(kTermsVersionKey));
    // A stored 3 means accepted and a stored 2 means the earlier terms; with no stored value, or
    // any other number, both flags are false.
    termsAccepted_ = version == kTermsVersion;
    acceptedEarlierTerms_ = version == kEarlierTermsVersion;
    publicNoticeAcknowledged_ = preferences_.getBool(key(kPublicNoticeKey)).value_or(false);
    // Bounds and formats are enforced when writing; stored lists are taken as they are.
    mutedAuthorIds_ = preferences_.getStringList(key(kMutedKey)).value_or(QStringList());
    hiddenContentIds_ = preferences_.getStringList(key(kHiddenKey)).value_or(QStringList());
    hiddenBitchatIds_ = preferences_.getStringList(key(kBitchatHiddenKey)).value_or(QStringList());

    for (const char *legacy : {kLegacyFilterKey, kLegacyFilterWordsKey}) {
        if (!preferences_.contains(key(legacy))) {
            continue;
        }
        QCoro::Task<bool> removing = preferences_.remove(key(legacy));
        // A failed removal is only logged. The key is still there at the next load, which tries
        // again.
        if (!co_await removing) {
            qCWarning(lcService) << "A legacy community preference could not be removed:" << legacy;
        }
    }
    QCoro::Task<> reports = removeLegacyReports();
    co_await reports;
    // Set last, so a change that waits for the load also waits for the clean-up above.
    loaded_ = true;
}

QCoro::Task<> CommunityPolicyService::removeLegacyReports()
{
    const QString nameSpace = key(kLegacyReportsNamespace);
    try {
        QCoro::Task<std::vector<FeatureRecord>> listing = records_.list(nameSpace);
        const std::vector<FeatureRecord> records = co_await listing;
        // The loop walks a finished list, not the store it is deleting from. One failed removal
        // ends it, and the records after that one stay too.
        for (const FeatureRecord &record : records) {
            QCoro::Task<> removing = records_.remove(nameSpace, record.id);
            co_await removing;
        }
    } catch (...) {
        // What an older version left behind stays until the next start; the load goes on.
        qCDebug(lcService).noquote() << "Legacy reports left in place:"
                                     << wendl::describeException(std::current_exception());
    }
}

QCoro::Task<> CommunityPolicyService::loadedValues()
{
    // Once loaded, a change goes on without touching the shared future. Before that, a failed load
    // raises its error here and the change ends with nothing written.
    if (loaded_) {
        co_return;
    }
    wendl::Future<void> loading = ready();
    co_await loading;
}

QCoro::Task<> CommunityPolicyService::onClose()
{
    QCoro::Task<> closing = AppLifecycle::onClose();
    co_await closing;
    const wendl::Future<void> tail = chain_.idle();
    // settled() waits for the queue without raising, so a change that failed does not make the
    // close fail.
    co_await tail.settled();
    // The load still touches this object until it ends.
    if (ready_) {
        co_await ready_->settled();
    }
}

QCoro::Task<> CommunityPolicyService::agree()
{
    QCoro::Task<> loading = loadedValues();
    co_await loading;
    QCoro::Task<bool> writing = preferences_.setInt(key(kTermsVersionKey), kTermsVersion);
    // The store comes first: if the property were set before a write that then failed, the
    // acceptance would show now and be gone after a restart.
    if (!co_await writing) {
        wendl::raise<wendl::StateError>("Terms could not be saved");
    }
    termsAccepted_ = true;
}

QCoro::Task<> CommunityPolicyService::acknowledgePublicNotice()
{
    QCoro::Task<bool> writing = preferences_.setBool(key(kPublicNoticeKey), true);
    if (!co_await writing) {
        wendl::raise<wendl::StateError>("Public notice could not be saved");
    }
    publicNoticeAcknowledged_ = true;
}

// update() reads a list, waits for the write and then replaces the list. If two mutes overlapped,
// both would start from [] and the second would store [b], losing a; in the queue the second
// starts from [a]. The caller still receives the error of its own change.
QCoro::Task<> CommunityPolicyService::serial(std::function<QCoro::Task<>()> change)
{
    wendl::Future<void> outcome = chain_.run<void>(std::move(change));
    co_await outcome;
}

QCoro::Task<> CommunityPolicyService::update(QBindable<QStringList> list, QString preference, QString id,
                                             bool add, qsizetype bound)
{
    QStringList next = list.value();
    // Removing before appending keeps an id from appearing twice and makes it the newest. With a
    // bound of 3, adding a to [a, b, c] gives [b, c, a]; adding d makes four entries, and the
    // oldest is dropped to leave [b, c, d].
    next.removeAll(id);
    if (add) {
        next.append(id);
    }
    // A loop and not a single removal, because the load takes stored lists of any length. Such a
    // list is cut to the bound by its next change, even one that only removes an id.
    while (next.size() > bound) {
        next.removeFirst();
    }
    QCoro::Task<bool> writing = preferences_.setStringList(preference, next);
    if (!co_await writing) {
        wendl::raise<wendl::StateError>("Community setting could not be saved");
    }
    // `list` refers to the member property, so this one assignment publishes the new list to its
    // observers.
    list.setValue(next);
}

// A change that arrives before the load has read the lists waits for it: a copy of the initial
// empty list written over the stored one would lose every stored entry.
QCoro::Task<> CommunityPolicyService::mute(QString authorId, bool muted)
{
    // The values are captured by copy since the change may run long after this call has returned.
    // The coroutine reads them from the closure, which must therefore live until the coroutine has
    // ended.
    return serial([this, authorId, muted]() -> QCoro::Task<> {
        QCoro::Task<> loading = loadedValues();
        co_await loading;
        QCoro::Task<> changing = update(&mutedAuthorIds_, key(kMutedKey), authorId, muted, kMaxMutedAuthors);
        co_await changing;
    });
}

QCoro::Task<> CommunityPolicyService::unhide(QString contentId)
{
    return serial([this, contentId]() -> QCoro::Task<> {
        QCoro::Task<> loading = loadedValues();
        co_await loading;
        // This list gains entries only through report(); here one is taken out.
        QCoro::Task<> changing = update(&hiddenContentIds_, key(kHiddenKey), contentId, false, kMaxHiddenContents);
        co_await changing;
    });
}

QCoro::Task<> CommunityPolicyService::hideBitchat(QString contentId, bool hidden)
{
    return serial([this, contentId, hidden]() -> QCoro::Task<> {
        QCoro::Task<> loading = loadedValues();
        co_await loading;
        // Tested inside the queued change, after the load, because termsAccepted_ is false until
        // the stored version has been read. The same test applies when a message is shown again.
        if (!termsAccepted() || !wendl::isLowerHex(contentId, 64)) {
            wendl::raise<wendl::ArgumentError>("Unavailable local foreign content choice");
        }
        QCoro::Task<> changing =
            update(&hiddenBitchatIds_, key(kBitchatHiddenKey), contentId, hidden, kMaxHiddenBitchat);
        co_await changing;
    });
}

QCoro::Task<> CommunityPolicyService::report(ReportedContent content, QString kind,
                                             std::optional<QString> muteAuthorId)
{
    // Only the id is captured; the reported text and the author's profile go no further than this
    // call.
    return serial([this, id = content.id, kind, muteAuthorId]() -> QCoro::Task<> {
        QCoro::Task<> loading = loadedValues();
        co_await loading;
        if (!termsAccepted() || !isReportKind(kind)) {
            wendl::raise<wendl::ArgumentError>("Invalid report");
        }
        // Two separate writes: if the mute fails, the content stays hidden although the caller
        // receives an error.
        QCoro::Task<> hiding = update(&hiddenContentIds_, key(kHiddenKey), id, true, kMaxHiddenContents);
        co_await hiding;
        if (muteAuthorId) {
            QCoro::Task<> muting = update(&mutedAuthorIds_, key(kMutedKey), *muteAuthorId, true, kMaxMutedAuthors);
            co_await muting;
        }
    });
}

bool CommunityPolicyService::showsProfile(const QString &peerId) const
{
    // Asked on every step of a moment's way: the content id is built only when something is hidden.
    const QStringList &hidden = hiddenContentIds_.value();
    // A reported profile is found only if its id was stored in the form that profileContentId()
    // builds.
    const bool hiddenProfile = !hidden.isEmpty() && hidden.contains(profileContentId(peerId));
    return !hiddenProfile && !mutedAuthorIds_.value().contains(peerId);
}

bool CommunityPolicyService::showsPrivateMessage(const Message &message) const
{
    // Decided before the lists are read, so a sent message shows even when its id is hidden.
    if (message.sent) {
        return true;
    }
    return !isHidden(message.uniqueId) && !mutedAuthorIds_.value().contains(message.fromDeviceId);
}

bool CommunityPolicyService::showsGroupMessage(const wendl::Json &post) const
{
    const std::optional<QString> id = wendl::json::textField(post, "id");
    const std::optional<QString> author = wendl::json::textField(post, "author");
    // A missing field hides nothing: a post without an id can still be hidden by its author, and
    // one with neither always shows.
    return !(id && isHidden(*id)) && !(author && mutedAuthorIds_.value().contains(*author));
}

bool CommunityPolicyService::isHidden(const QString &contentId) const
{
    return hiddenContentIds_.value().contains(contentId);
}

bool CommunityPolicyService::isBitchatHidden(const QString &contentId) const
{
    return hiddenBitchatIds_.value().contains(contentId);
}

QString CommunityPolicyService::profileContentId(const QString &peerId)
{
    // Profiles share one list with messages and posts; the prefix sets their ids apart there.
    return QStringLiteral("profile:") + peerId;
}

namespace {

// Text that JSON writes as it is: printable ASCII without a quote or a backslash.
bool writtenAsIs(const QString &text)
{
    // The test is on UTF-16 units, so one "é" (0xE9) sends the whole id through the JSON writer.
    // An empty text passes.
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || unit > 0x7E || unit == u'"' || unit == u'\\') {
            return false;
        }
    }
    return true;
}

} // namespace

// The quotes and commas keep the parts distinct in the hashed bytes: "ab" followed by "c" gives a
// different id from "a" followed by "bc".
QString CommunityPolicyService::bitchatContentId(const QString &messageId, const QString &peerFingerprint,
                                                 bool outgoing, const QString &ownerId, const QString &personaId)
{
    // The direction is the number 1 or 0, never a JSON boolean: the ids must stay stable.
    // A page of a thread makes one id per row, and its ids are hex and ASCII: those are written
    // straight into the compact array, byte for byte what the JSON writer makes of them.
    if (writtenAsIs(messageId) && writtenAsIs(peerFingerprint) && writtenAsIs(ownerId) && writtenAsIs(personaId)) {
        // ["owner","persona","peer",1,"message"]: four quoted texts, a digit and six commas and brackets.
        QByteArray compact(ownerId.size() + personaId.size() + peerFingerprint.size() + messageId.size() + 15,
                           Qt::Uninitialized);
        // The 15 extra bytes are eight quotes, the digit, four commas and two brackets. Texts of
        // 2, 3, 4 and 5 characters therefore fill 14 + 15 = 29 bytes; a change to the layout has
        // to change this number as well.
        char *out = compact.data();
        // `out` is captured by reference, so each call goes on where the last one stopped; `after`
        // is the comma or the closing bracket.
        const auto quoted = [&out](const QString &text, char after) {
            *out++ = '"';
            for (const QChar c : text) {
                *out++ = char(c.unicode());
            }
            *out++ = '"';
            *out++ = after;
        };
        *out++ = '[';
        quoted(ownerId, ',');
        quoted(personaId, ',');
        quoted(peerFingerprint, ',');
        *out++ = outgoing ? '1' : '0';
        *out++ = ',';
        quoted(messageId, ']');
        Q_ASSERT_X(out == compact.data() + compact.size(), "bitchatContentId", "the array fills its bytes");
        return wendl::hexEncode(wendl::crypto::sha256(compact));
    }
    // Taken when some text needs escaping or is not ASCII. The order of the parts must match the
    // branch above, and a change to either would give new ids that no longer match those already
    // stored as hidden.
    const wendl::Json parts = wendl::Json::array({
        wendl::json::fromString(ownerId),
        wendl::json::fromString(personaId),
        wendl::json::fromString(peerFingerprint),
        std::int64_t(outgoing ? 1 : 0),
        wendl::json::fromString(messageId),
    });
    return wendl::hexEncode(wendl::crypto::sha256(wendl::json::write(parts)));
}

} // namespace wendloper
