/*
 * Answers a page's private chat requests from plain fields in memory, with futures that are
 * already finished when they are returned. A test sets the fields, and read() copies the snapshot
 * out while threadPage() cuts pages from the stored rows. Operations that succeed write their
 * outcome back into the same fields, so the next read shows it. None of them calls the listener:
 * after a direct edit the test calls notify() if the page is to notice at once.
 */
#pragma once

// A private port that the tests drive: the peer's snapshot, the stored thread and the operations'
// outcomes are set by the test, and every operation is recorded.

#include "view/pages/bitchat/bitchat_ports.h"
#include "view/pages/bitchat/bitchat_private_decisions.h"

#include "core/errors.h"
#include "features/social/social_profile_action.h"

#include <QObject>
#include <QSet>

#include <algorithm>
#include <map>
#include <vector>

namespace wendloper::test::bitchat_private {

inline const QString kPeer = QStringLiteral("0123456789abcdef");
inline const QString kPersona = QStringLiteral("fedcba9876543210");
inline const QString kNoise = QString(64, QLatin1Char('a'));
inline const QString kOtherNoise = QString(64, QLatin1Char('b'));

// The message id follows from the sequence: row(4, 0) is the incoming message "m4". Revisions,
// stored media and recorded calls use that id as well. Only an `outgoing` of exactly 1 makes the
// row an own one.
inline BitchatPrivateRow row(std::int64_t sequence, int outgoing, const QString &body = QStringLiteral("hi"))
{
    return BitchatPrivateRow{sequence, QStringLiteral("m%1").arg(sequence), outgoing == 1, body, 0, 1};
}

class FakePrivatePort final : public BitchatPrivatePort {
public:
    BitchatPrivateSnapshot now;
    // The stored thread, oldest first.
    std::vector<BitchatPrivateRow> thread;
    // Empty until a test sets it or the first moderate() succeeds, which then starts from a
    // default choice.
    std::optional<BitchatPrivateModeration> choice;
    // Looked at after the request is recorded, so a failed load still appears in `pages`.
    bool failLoads = false;
    // When set, each send fails with it before the action or `admits` is looked at; the call is
    // recorded all the same.
    std::exception_ptr sendFailure;
    // Whether a send admits the draft (a new admission mark) or leaves a refused draft.
    bool admits = true;
    std::vector<QString> calls;
    // The `before` of each page asked for, and the thread identity of the last.
    std::vector<std::optional<std::int64_t>> pages;
    // Persona first, noise second.
    std::pair<QString, QString> loadedAs;
    // Guards from captureRead() hold this weakly, so replacing or resetting the pointer ends those
    // handed out before. The bool's value is not looked at.
    std::shared_ptr<bool> generation = std::make_shared<bool>(true);
    std::function<void()> listener;

    // Bitchat running with the room current, the active persona able to read and be seen.
    void runInTheRoom()
    {
        now.running = true;
        now.canBeVisible = true;
        now.canRead = true;
        now.runtimeCurrent = true;
        now.roomCurrent = true;
        now.activePersona = kPersona;
    }
    void notify()
    {
        if (listener) {
            listener();
        }
    }
    // A conversation of the active persona with the page's key.
    void converse(BitchatPrivateConsent consent, const QString &noise = kNoise)
    {
        // A new pointer on each call gives the conversation a new identity, although the value
        // behind it is the same.
        now.conversation = std::make_shared<int>(0);
        now.conversationPersona = kPersona;
        now.conversationNoise = noise;
        now.consent = consent;
        now.conversationCurrent = true;
        now.hasOutbox = true;
        now.admissionMark = std::make_shared<int>(0);
    }

    // Keeps one callback, so a second listen() replaces the first. The context object is ignored
    // and the returned connection is empty: destroying the context does not drop the callback.
    QMetaObject::Connection listen(QObject *, std::function<void()> changed) override
    {
        listener = std::move(changed);
        return {};
    }
    BitchatPrivateSnapshot read(const QString &) override
    {
        ++snapshots;
        return now;
    }
    // How often the runtime was read.
    int snapshots = 0;
    Guard captureRead() override
    {
        std::weak_ptr<bool> held = generation;
        return [held] { return !held.expired(); };
    }
    wendl::Future<std::vector<BitchatPrivateRow>> threadPage(std::optional<std::int64_t> before, Guard,
                                                             QString persona, QString noise) override
    {
        pages.push_back(before);
        loadedAs = {persona, noise};
        if (failLoads) {
            return wendl::Future<std::vector<BitchatPrivateRow>>::failed(
                std::make_exception_ptr(wendl::StateError(QStringLiteral("Original history retired"))));
        }
        std::vector<BitchatPrivateRow> below;
        for (const BitchatPrivateRow &stored : thread) {
            // `before` is exclusive: with rows 3 to 6 stored, a `before` of 5 leaves 3 and 4.
            if (!before || stored.sequence < *before) {
                below.push_back(stored);
            }
        }
        // Keeps the newest 256 of the rows left, still oldest first: of 300, the first 44 are
        // erased. With 256 or fewer, or none, the erased range is empty.
        below.erase(below.begin(), below.end() - std::ptrdiff_t(std::min<std::size_t>(below.size(), 256)));
        return wendl::Future<std::vector<BitchatPrivateRow>>::ready(std::move(below));
    }
    wendl::Future<std::optional<BitchatPrivateModeration>> moderation(QString) override
    {
        return wendl::Future<std::optional<BitchatPrivateModeration>>::ready(choice);
    }
    // An empty `blocked` or `muted` leaves that half of the choice as it was, so each can be
    // changed alone.
    wendl::Future<void> moderate(QString, std::optional<bool> blocked, std::optional<bool> muted, Action action) override
    {
        calls.push_back(QStringLiteral("moderate"));
        // The call is recorded before this check, so a retired action shows in `calls` but changes
        // nothing.
        if (!action->current()) {
            return failed("Original choice retired");
        }
        BitchatPrivateModeration next = choice.value_or(BitchatPrivateModeration{});
        next.blocked = blocked.value_or(next.blocked);
        next.muted = muted.value_or(next.muted);
        choice = next;
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> decide(QString, bool accept, Guard valid) override
    {
        calls.push_back(accept ? QStringLiteral("accept") : QStringLiteral("refuse"));
        if (!valid()) {
            return failed("Original choice retired");
        }
        // Written only to the snapshot; the page sees it at its next read or after notify().
        now.consent = accept ? BitchatPrivateConsent::accepted : BitchatPrivateConsent::refused;
        return wendl::Future<void>::ready();
    }
    // Records the number of parts, as in "send 2", and then answers in a fixed order: the set
    // failure, a retired action, then admission or a kept draft.
    wendl::Future<void> send(QString, wendl::BitchatTextPlan plan, Action action) override
    {
        calls.push_back(QStringLiteral("send %1").arg(plan.parts().size()));
        if (sendFailure) {
            return wendl::Future<void>::failed(sendFailure);
        }
        if (!action->current()) {
            return failed("Original private action retired");
        }
        if (admits) {
            // Admission shows as a new pointer, not a new value, so marks have to be compared by
            // identity.
            now.admissionMark = std::make_shared<int>(0);
        } else {
            // A refused send still finishes successfully; the text kept in the snapshot is the
            // only sign of it.
            now.textDraft = plan.text();
        }
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> start(QString, Action) override
    {
        calls.push_back(QStringLiteral("start"));
        return wendl::Future<void>::ready();
    }
    // Both choices clear the kept text, but only a retry also sets a new admission mark.
    wendl::Future<void> draft(QString, BitchatPrivateDraftKind, bool retry, Action) override
    {
        calls.push_back(retry ? QStringLiteral("retry draft") : QStringLiteral("cancel draft"));
        if (retry) {
            now.admissionMark = std::make_shared<int>(0);
        }
        now.textDraft.reset();
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> retryMessage(QString, int, QString, Action) override { return wendl::Future<void>::ready(); }
    void withdrawNotices(QString) override { calls.push_back(QStringLiteral("withdraw")); }
    // Null while the test has set no revision for the message. The peer is ignored, so ids have to
    // be unique across peers.
    std::shared_ptr<const void> receivedRevision(QString, QString messageId) override
    {
        const auto found = revisions.find(messageId);
        return found != revisions.end() ? found->second : nullptr;
    }
    // Reads whose visible check held when asked; the next `busyReads` of them answer busy.
    wendl::Future<BitchatPrivateReadAnswer> read(QString, QString messageId, Guard visible) override
    {
        if (!visible()) {
            return wendl::Future<BitchatPrivateReadAnswer>::ready(BitchatPrivateReadAnswer::refused);
        }
        // Recorded after the visible check and before the busy answer: refused reads are absent
        // from `reads`, busy ones are counted. With `busyReads` at 2, three reads answer busy,
        // busy, sent and leave three entries.
        reads.push_back(messageId);
        if (busyReads > 0) {
            --busyReads;
            return wendl::Future<BitchatPrivateReadAnswer>::ready(BitchatPrivateReadAnswer::busy);
        }
        return wendl::Future<BitchatPrivateReadAnswer>::ready(BitchatPrivateReadAnswer::sent);
    }
    int busyReads = 0;
    std::map<QString, std::shared_ptr<const void>> revisions;
    std::vector<QString> reads;
    // The direction is part of the id, so row 4 incoming is "in:m4" and row 3 outgoing is
    // "out:m3". `hidden` and the recorded hide and show calls use this form.
    QString contentId(const QString &, const QString &, const QString &, bool outgoing, const QString &messageId) override
    {
        return (outgoing ? QStringLiteral("out:") : QStringLiteral("in:")) + messageId;
    }
    bool isHidden(const QString &contentId) override { return hidden.contains(contentId); }
    wendl::Future<void> hide(QString contentId, bool hide) override
    {
        calls.push_back((hide ? QStringLiteral("hide ") : QStringLiteral("show ")) + contentId);
        if (hide) {
            hidden.insert(contentId);
        } else {
            hidden.remove(contentId);
        }
        return wendl::Future<void>::ready();
    }
    Guard captureMediaPurpose(QString, bool image) override
    {
        calls.push_back(image ? QStringLiteral("photo purpose") : QStringLiteral("voice purpose"));
        return [] { return true; };
    }
    // One fixed size for photo and voice alike.
    wendl::Future<std::int64_t> mediaFrameBytes(QString, bool) override
    {
        return wendl::Future<std::int64_t>::ready(std::int64_t(512));
    }
    wendl::Future<void> sendImage(QString, std::shared_ptr<PreparedBitchatImage>, Action) override
    {
        calls.push_back(QStringLiteral("send photo"));
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> sendVoice(QString, std::shared_ptr<PreparedBitchatVoice>, Action) override
    {
        calls.push_back(QStringLiteral("send voice"));
        return wendl::Future<void>::ready();
    }
    MediaOptimizationService *imageMedia() override { return nullptr; }
    QObject *mediaRuntime() override { return &mediaOwner; }
    // The stored media by message id; every load and photo read is recorded.
    wendl::Future<std::optional<wendl::BitchatImageClip>> storedImage(QString messageId, QString, bool, QString,
                                                                      Guard) override
    {
        calls.push_back(QStringLiteral("load photo ") + messageId);
        const auto found = images.find(messageId);
        return wendl::Future<std::optional<wendl::BitchatImageClip>>::ready(
            found != images.end() ? std::optional<wendl::BitchatImageClip>(found->second) : std::nullopt);
    }
    wendl::Future<std::optional<wendl::BitchatVoiceClip>> storedVoice(QString messageId, QString, bool, QString,
                                                                      Guard) override
    {
        calls.push_back(QStringLiteral("load voice ") + messageId);
        const auto found = voices.find(messageId);
        return wendl::Future<std::optional<wendl::BitchatVoiceClip>>::ready(
            found != voices.end() ? std::optional<wendl::BitchatVoiceClip>(found->second) : std::nullopt);
    }
    // Media and text share the `revisions` map, so one entry serves a message of either kind.
    std::shared_ptr<const void> receivedMediaRevision(QString peer, QString messageId, bool) override
    {
        return receivedRevision(peer, messageId);
    }
    // Records the call whatever the visible check says, unlike the text read above; the check only
    // decides the answer.
    wendl::Future<bool> readImage(QString, QString messageId, Guard visible) override
    {
        calls.push_back(QStringLiteral("read photo ") + messageId);
        return wendl::Future<bool>::ready(visible());
    }
    std::map<QString, wendl::BitchatImageClip> images;
    std::map<QString, wendl::BitchatVoiceClip> voices;
    // The object the media pages keep their controllers on.
    QObject mediaOwner;
    QSet<QString> hidden;

private:
    // Wraps the message in a StateError inside a finished future, so callers meet the failure
    // through the future and not as a thrown exception.
    static wendl::Future<void> failed(const char *message)
    {
        return wendl::Future<void>::failed(std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message))));
    }
};

} // namespace wendloper::test::bitchat_private
