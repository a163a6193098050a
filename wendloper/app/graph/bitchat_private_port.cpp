/*
 * Gives the private Bitchat page its access to the discovery runtime, and through it to
 * conversations, outboxes, stored media and moderation. The page listens for changes, reads a
 * fresh snapshot, and acts by peer id or noise; the object behind it is looked up anew at each
 * call. The runtime is held weakly: the snapshot, guards and revisions answer with empty values
 * once it is gone, while actions throw a StateError. Longer work runs in static coroutines that
 * hold strong pointers to what they use. Stored history rows are turned into page rows at the end.
 */
#include "app/graph/bitchat_private_port.h"

#include "service/account/community_policy_service.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_media_key.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_peer_moderation.h"
#include "service/bitchat/bitchat_private_conversation.h"
#include "service/bitchat/bitchat_private_outbox.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/core/app_services.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_private_generation.h"
#include "view/pages/bitchat/bitchat_ports.h"
#include "view/pages/bitchat/bitchat_private_decisions.h"

#include "bitchat/bitchat_private_consent.h"
#include "core/errors.h"
#include "features/social/social_profile_action.h"

#include <variant>
#include <vector>

namespace wendloper {

namespace {

// The switch has no default label, so a compiler can warn when a state is added. A value outside
// the listed ones ends as unavailable.
BitchatPrivateConsent consentOf(wendl::BitchatConsentState state)
{
    switch (state) {
    case wendl::BitchatConsentState::undecided:
        return BitchatPrivateConsent::undecided;
    case wendl::BitchatConsentState::accepted:
        return BitchatPrivateConsent::accepted;
    case wendl::BitchatConsentState::refused:
        return BitchatPrivateConsent::refused;
    case wendl::BitchatConsentState::unavailable:
        break;
    }
    return BitchatPrivateConsent::unavailable;
}

// Thrown from a plain method, the error reaches the caller at once; thrown inside one of the
// coroutine bodies, it arrives through the returned future. Callers of the asynchronous methods
// have to expect both.
[[noreturn]] void fail(const char *message)
{
    throw wendl::StateError(QString::fromLatin1(message));
}

// Does not own the runtime, so that a port still held by a page cannot keep a removed runtime
// alive.
class RuntimePrivatePort final : public BitchatPrivatePort {
public:
    explicit RuntimePrivatePort(std::weak_ptr<BitchatDiscoveryRuntime> runtime) : runtime_(std::move(runtime)) {}

    // The signal carries no details, so the listener is expected to read a new snapshot.
    // `receiver` is the connection's context: Qt drops the connection when it or the runtime is
    // destroyed. Without a runtime the returned connection is invalid.
    QMetaObject::Connection listen(QObject *receiver, std::function<void()> changed) override
    {
        const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_.lock();
        if (!runtime) {
            return {};
        }
        return QObject::connect(runtime.get(), &AppLifecycle::changed, receiver, std::move(changed));
    }

    // Fills the snapshot in stages and stops at the first part that is absent, so later fields
    // keep their defaults. With a runtime but no conversation, for example, the mode and room
    // flags are set, `consent` is not.
    BitchatPrivateSnapshot read(const QString &peerId) override
    {
        BitchatPrivateSnapshot read;
        const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_.lock();
        if (!runtime) {
            return read;
        }
        BitchatModeRuntime &mode = runtime->modeRuntime();
        read.runtimeCurrent = runtime->current();
        read.running = runtime->running();
        read.canRead = mode.canRead();
        read.canBeVisible = mode.canBeVisible();
        read.canUseImages = mode.canUseImages();
        read.account = mode.accountId();
        const std::shared_ptr<BitchatPublicRoom> room = runtime->room();
        read.roomCurrent = room && room->current();
        // The peer's connecting state is asked for only while the runtime runs and the mode allows
        // visibility; otherwise the page sees no connection attempt.
        read.connecting = read.running && read.canBeVisible && runtime->privateConnecting(peerId);
        read.startFailed = runtime->privateFailure(peerId) != nullptr;
        // The persona in use now, as hex text, and empty without an active side. It is reported
        // apart from the conversation's own persona below, so that the page can compare the two.
        if (const std::shared_ptr<BitchatPrivateGeneration> side = runtime->activePrivate(); side && side->snapshot()) {
            read.activePersona = QString::fromLatin1(side->snapshot()->peerId().toHex());
        }
        const std::shared_ptr<BitchatPrivateConversation> conversation = runtime->privateConversation(peerId);
        if (!conversation) {
            return read;
        }
        read.conversation = conversation;
        read.conversationPersona = conversation->localPersona();
        read.conversationNoise = conversation->fingerprint();
        read.consent = consentOf(conversation->state());
        read.conversationCurrent = conversation->current();
        read.requested = conversation->requested();
        read.pendingChoice = conversation->pendingChoice();
        // A conversation can be there without an outbox; `hasOutbox` tells that case from an
        // outbox with no drafts. Only the text draft brings its content, voice and image drafts
        // just their presence.
        if (const std::shared_ptr<BitchatPrivateOutbox> outbox = runtime->privateOutbox(peerId)) {
            read.hasOutbox = true;
            if (outbox->draft()) {
                read.textDraft = outbox->draft()->text;
            }
            read.voiceDraft = outbox->voiceDraft() != nullptr;
            read.imageDraft = outbox->imageDraft() != nullptr;
            read.admissionMark = outbox->admissionMark();
        }
        return read;
    }

    // Without a runtime the guard refuses at every call, so a read started with it is stopped and
    // the caller needs no null check.
    Guard captureRead() override
    {
        const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_.lock();
        return runtime ? runtime->capturePrivateRead() : Guard([] { return false; });
    }

    // `runtime()` is evaluated before the coroutine begins: a runtime that is gone throws here,
    // and one that is present is kept alive by the coroutine's own pointer.
    wendl::Future<std::vector<BitchatPrivateRow>> threadPage(std::optional<std::int64_t> before, Guard current,
                                                             QString persona, QString noise) override
    {
        return wendl::share(threadBody(runtime(), before, std::move(current), std::move(persona), std::move(noise)));
    }

    wendl::Future<std::optional<BitchatPrivateModeration>> moderation(QString noise) override
    {
        return wendl::share(moderationBody(runtime(), std::move(noise)));
    }

    wendl::Future<void> moderate(QString noise, std::optional<bool> blocked, std::optional<bool> muted,
                                 Action action) override
    {
        return wendl::share(moderateBody(runtime(), std::move(noise), blocked, muted, std::move(action)));
    }

    // The conversation wants an action it can test, so the page's guard is wrapped in one. The
    // settled handler shares ownership of the action and retires it whether the decision succeeded
    // or failed, so it cannot count as current afterwards.
    wendl::Future<void> decide(QString peerId, bool accept, Guard valid) override
    {
        const std::shared_ptr<BitchatPrivateConversation> conversation = conversationOf(peerId);
        auto action = std::make_shared<wendl::BitchatConsentAction>(std::move(valid));
        wendl::Future<void> decided = conversation->decide(accept, action);
        decided.onSettled([action] { action->retire(); });
        return decided;
    }

    wendl::Future<void> send(QString peerId, wendl::BitchatTextPlan plan, Action action) override
    {
        return outboxOf(peerId)->send(plan, std::move(action));
    }

    wendl::Future<void> start(QString peerId, Action action) override
    {
        return runtime()->startPrivate(std::move(peerId), std::move(action));
    }

    // `retry` asks for the draft's admission again, and false cancels the draft. Text leaves the
    // switch and is handled by the last return, as would a kind added without a case of its own.
    wendl::Future<void> draft(QString peerId, BitchatPrivateDraftKind kind, bool retry, Action action) override
    {
        const std::shared_ptr<BitchatPrivateOutbox> outbox = outboxOf(peerId);
        switch (kind) {
        case BitchatPrivateDraftKind::voice:
            return retry ? outbox->retryVoiceAdmission(std::move(action)) : outbox->cancelVoiceDraft(std::move(action));
        case BitchatPrivateDraftKind::image:
            return retry ? outbox->retryImageAdmission(std::move(action)) : outbox->cancelImageDraft(std::move(action));
        case BitchatPrivateDraftKind::text:
            break;
        }
        return retry ? outbox->retryAdmission(std::move(action)) : outbox->cancelDraft(std::move(action));
    }

    // The numbers are those of `messageType` in the page rows: 2 goes to images, 1 to voices, and
    // anything else to text, including the 0 that a row without a stored type gets.
    wendl::Future<void> retryMessage(QString peerId, int messageType, QString messageId, Action action) override
    {
        const std::shared_ptr<BitchatPrivateOutbox> outbox = outboxOf(peerId);
        if (messageType == 2) {
            return outbox->retryImage(messageId, std::move(action));
        }
        if (messageType == 1) {
            return outbox->retryVoice(messageId, std::move(action));
        }
        return outbox->retry(messageId, std::move(action));
    }

    // Does not throw without a runtime, unlike the actions: there is then nothing to withdraw
    // from.
    void withdrawNotices(QString noise) override
    {
        if (const std::shared_ptr<BitchatDiscoveryRuntime> held = runtime_.lock()) {
            held->withdrawPrivateNotices(noise);
        }
    }

    // An opaque token, to be compared and not looked into. Null stands for a runtime or
    // conversation that is gone, as well as for whatever the conversation itself answers with
    // null.
    std::shared_ptr<const void> receivedRevision(QString peerId, QString messageId) override
    {
        const std::shared_ptr<BitchatDiscoveryRuntime> held = runtime_.lock();
        const std::shared_ptr<BitchatPrivateConversation> conversation =
            held ? held->privateConversation(peerId) : nullptr;
        return conversation ? conversation->receivedRevision(messageId) : nullptr;
    }

    // Not the snapshot of the same name: this asks the conversation to read one text message,
    // under the page's visibility guard, and tells how that ended.
    wendl::Future<BitchatPrivateReadAnswer> read(QString peerId, QString messageId, Guard visible) override
    {
        return wendl::share(readBody(conversationOf(peerId), std::move(messageId), std::move(visible)));
    }

    // The policy service takes the message id first and the account fourth. All texts share one
    // type, so a wrong order would compile and give ids that match no hidden entry.
    QString contentId(const QString &account, const QString &persona, const QString &noise, bool outgoing,
                      const QString &messageId) override
    {
        return CommunityPolicyService::bitchatContentId(messageId, noise, outgoing, account, persona);
    }
    // A query and a change differ without the policy service: here nothing is hidden, while `hide`
    // throws, so that the page does not take a lost choice for a saved one.
    bool isHidden(const QString &contentId) override
    {
        const std::shared_ptr<CommunityPolicyService> held = policy();
        return held && held->isBitchatHidden(contentId);
    }
    wendl::Future<void> hide(QString contentId, bool hidden) override
    {
        const std::shared_ptr<CommunityPolicyService> held = policy();
        if (!held) {
            fail("Original community policy unavailable");
        }
        return wendl::share(held->hideBitchat(std::move(contentId), hidden));
    }

    // The registry the port is registered in; it outlives the port.
    AppServices *services = nullptr;

private:
    std::shared_ptr<CommunityPolicyService> policy() const
    {
        return services && services->contains<CommunityPolicyService>()
                   ? services->readShared<CommunityPolicyService>()
                   : nullptr;
    }
    // Turns the weak pointer into a strong one for the length of the caller's work, or throws.
    // Methods that must answer quietly lock `runtime_` themselves.
    std::shared_ptr<BitchatDiscoveryRuntime> runtime() const
    {
        std::shared_ptr<BitchatDiscoveryRuntime> held = runtime_.lock();
        if (!held) {
            fail("Original Bitchat runtime unavailable");
        }
        return held;
    }
    // Each call asks the runtime again, so an action reaches the peer's present conversation and
    // not one that the page saw in an older snapshot.
    std::shared_ptr<BitchatPrivateConversation> conversationOf(const QString &peerId) const
    {
        std::shared_ptr<BitchatPrivateConversation> conversation = runtime()->privateConversation(peerId);
        if (!conversation) {
            fail("Original private conversation unavailable");
        }
        return conversation;
    }
    std::shared_ptr<BitchatPrivateOutbox> outboxOf(const QString &peerId) const
    {
        std::shared_ptr<BitchatPrivateOutbox> outbox = runtime()->privateOutbox(peerId);
        if (!outbox) {
            fail("Original private outbox unavailable");
        }
        return outbox;
    }

    // The coroutine bodies are static and take their arguments by value: the copies live in the
    // coroutine, while the caller's temporaries, and even the port, may be gone after the first
    // wait. A reference parameter or a use of `this` would break that.
    static QCoro::Task<std::vector<BitchatPrivateRow>> threadBody(std::shared_ptr<BitchatDiscoveryRuntime> runtime,
                                                                  std::optional<std::int64_t> before, Guard current,
                                                                  QString persona, QString noise)
    {
        const BitchatHistoryPage page =
            co_await runtime->privateThreadPage(before, std::move(current), std::move(persona), std::move(noise));
        co_return bitchatPrivateThreadRows(page);
    }

    // An answer other than sent or busy is reported as refused, including one added later.
    static QCoro::Task<BitchatPrivateReadAnswer> readBody(std::shared_ptr<BitchatPrivateConversation> conversation,
                                                          QString messageId, Guard visible)
    {
        using Answer = BitchatPrivateConversation::ReadAnswer;
        const Answer answer = co_await wendl::toTask(conversation->readText(messageId, std::move(visible)));
        co_return answer == Answer::sent   ? BitchatPrivateReadAnswer::sent
                  : answer == Answer::busy ? BitchatPrivateReadAnswer::busy
                                           : BitchatPrivateReadAnswer::refused;
    }

    // The runtime stays alive until the store answers.
    static QCoro::Task<std::optional<wendl::BitchatImageClip>>
    imageBody(std::shared_ptr<BitchatDiscoveryRuntime> runtime, BitchatMediaKey key, Guard current)
    {
        const std::optional<BitchatStoredImage> stored =
            co_await wendl::toTask(runtime->privateImage(std::move(key), std::move(current)));
        co_return stored ? std::optional<wendl::BitchatImageClip>(stored->clip) : std::nullopt;
    }

    // Only the clip is handed on. No value means that nothing was returned for this key, whereas a
    // runtime that is gone has already thrown in the calling method.
    static QCoro::Task<std::optional<wendl::BitchatVoiceClip>>
    voiceBody(std::shared_ptr<BitchatDiscoveryRuntime> runtime, BitchatMediaKey key, Guard current)
    {
        const std::optional<BitchatStoredVoice> stored =
            co_await wendl::toTask(runtime->privateVoice(std::move(key), std::move(current)));
        co_return stored ? std::optional<wendl::BitchatVoiceClip>(stored->clip) : std::nullopt;
    }

    // No value means that there is no room or no record, which differs from a record with both
    // flags false. The third member reports a pending choice, the case in which moderateBody
    // restores instead of saving.
    static QCoro::Task<std::optional<BitchatPrivateModeration>>
    moderationBody(std::shared_ptr<BitchatDiscoveryRuntime> runtime, QString noise)
    {
        const std::shared_ptr<BitchatPublicRoom> room = runtime->room();
        if (!room) {
            co_return std::nullopt;
        }
        const std::shared_ptr<BitchatPeerModeration> record = co_await room->moderation(noise);
        if (!record) {
            co_return std::nullopt;
        }
        co_return BitchatPrivateModeration{record->blocked(), record->muted(), record->pendingChoice().has_value()};
    }

    // An unset `blocked` or `muted` keeps the record's value. For a muted peer, a call with
    // `blocked` true and `muted` unset saves true and true.
    static QCoro::Task<> moderateBody(std::shared_ptr<BitchatDiscoveryRuntime> runtime, QString noise,
                                      std::optional<bool> blocked, std::optional<bool> muted, Action action)
    {
        const std::shared_ptr<BitchatPublicRoom> room = runtime->room();
        if (!room || noise.isEmpty()) {
            fail("Original local choice unavailable");
        }
        // The wait may outlast the page's action, so `action` is tested after it and before
        // anything is changed.
        const std::shared_ptr<BitchatPeerModeration> record = co_await room->moderation(noise);
        if (!record || !action->current()) {
            fail("Original choice retired");
        }
        // Read once, before anything changes, so that both the withdrawal and the branch below go
        // by the same answer.
        const bool pending = record->pendingChoice().has_value();
        // Notices go before the choice is saved, so they are gone even when saving fails. A plain
        // unblock, with `blocked` false, `muted` unset and nothing pending, leaves them alone.
        if (blocked.value_or(false) || muted.value_or(false) || pending) {
            runtime->withdrawPrivateNotices(noise);
        }
        // With a choice pending, that one is restored for the peer and the values given to this
        // call are not applied. Only without one is a new choice saved.
        if (!pending) {
            const bool saved =
                co_await record->choose(action, blocked.value_or(record->blocked()), muted.value_or(record->muted()));
            if (!saved) {
                fail("Local choice was not saved");
            }
        } else {
            co_await room->restoreChoice(noise, action);
        }
        // Reached only when the choice went through; each failure above has left by an exception.
        runtime->update();
    }

    // This override and those below are in the private section, so they are called through a
    // BitchatPrivatePort, the type under which the port is registered. The purpose guard comes
    // from the outbox, with one for images and one for voices.
    Guard captureMediaPurpose(QString peerId, bool image) override
    {
        const std::shared_ptr<BitchatPrivateOutbox> outbox = outboxOf(peerId);
        return image ? outbox->captureImagePurpose() : outbox->captureVoicePurpose();
    }

    wendl::Future<std::int64_t> mediaFrameBytes(QString peerId, bool image) override
    {
        const std::shared_ptr<BitchatPrivateOutbox> outbox = outboxOf(peerId);
        return image ? outbox->readImageFrameBytes() : outbox->readVoiceFrameBytes();
    }

    wendl::Future<void> sendImage(QString peerId, std::shared_ptr<PreparedBitchatImage> image, Action action) override
    {
        return outboxOf(peerId)->sendImage(std::move(image), std::move(action));
    }

    wendl::Future<void> sendVoice(QString peerId, std::shared_ptr<PreparedBitchatVoice> voice, Action action) override
    {
        return outboxOf(peerId)->sendVoice(std::move(voice), std::move(action));
    }

    // The pointer is borrowed, as the strong pointer ends with this call. Null means that there is
    // no runtime or that it was built without a media service.
    MediaOptimizationService *imageMedia() override
    {
        const std::shared_ptr<BitchatDiscoveryRuntime> held = runtime_.lock();
        return held ? held->imageMedia() : nullptr;
    }

    // The temporary strong pointer ends with the statement. The result is null without a runtime
    // and must not be used beyond the runtime's life.
    QObject *mediaRuntime() override { return runtime_.lock().get(); }

    // The key joins the message id with the peer's noise, the direction and the persona, so all
    // four must describe the same message. It is built before the coroutine starts and moved on
    // from there.
    wendl::Future<std::optional<wendl::BitchatImageClip>> storedImage(QString messageId, QString noise, bool outgoing,
                                                                      QString persona, Guard current) override
    {
        const BitchatMediaKey key = BitchatMediaKey::privateItem(messageId, noise, outgoing, persona);
        return wendl::share(imageBody(runtime(), key, std::move(current)));
    }

    wendl::Future<std::optional<wendl::BitchatVoiceClip>> storedVoice(QString messageId, QString noise, bool outgoing,
                                                                      QString persona, Guard current) override
    {
        const BitchatMediaKey key = BitchatMediaKey::privateItem(messageId, noise, outgoing, persona);
        return wendl::share(voiceBody(runtime(), key, std::move(current)));
    }

    // The media counterpart of `receivedRevision`: images and voices have revisions of their own,
    // so `image` must match the message's type.
    std::shared_ptr<const void> receivedMediaRevision(QString peerId, QString messageId, bool image) override
    {
        const std::shared_ptr<BitchatDiscoveryRuntime> held = runtime_.lock();
        const std::shared_ptr<BitchatPrivateConversation> conversation =
            held ? held->privateConversation(peerId) : nullptr;
        if (!conversation) {
            return nullptr;
        }
        return image ? conversation->receivedImageRevision(messageId) : conversation->receivedVoiceRevision(messageId);
    }

    // The conversation's future is returned as it is, since its plain yes or no needs no
    // translation, unlike the answer for a text.
    wendl::Future<bool> readImage(QString peerId, QString messageId, Guard visible) override
    {
        return conversationOf(peerId)->readImage(messageId, std::move(visible));
    }

    // Locked anew at each call, so two calls in a row may differ when the runtime ends between
    // them.
    std::weak_ptr<BitchatDiscoveryRuntime> runtime_;
};

} // namespace

// The registry pointer is set before the port is added, so the first user already finds the policy
// service. Adding it under the interface type lets pages look it up without knowing this class.
void addBitchatPrivatePort(AppServices &services, const std::shared_ptr<BitchatDiscoveryRuntime> &runtime)
{
    auto port = std::make_shared<RuntimePrivatePort>(runtime);
    port->services = &services;
    services.add<BitchatPrivatePort>(port);
}

// Keeps the page's order and gives one row for each stored row. A value of an unexpected type
// falls back to a default and does not throw, so one odd row cannot cost the page the others.
std::vector<BitchatPrivateRow> bitchatPrivateThreadRows(const std::vector<BitchatHistoryRow> &page)
{
    // The enumerators index both arrays below, so the names must stay in this order, and `count`
    // must stay last as it is their size.
    enum Column { sequence, messageId, outgoing, body, messageType, state, count };
    static const QString names[count] = {QStringLiteral("sequence"), QStringLiteral("message_id"),
                                         QStringLiteral("outgoing"), QStringLiteral("body"),
                                         QStringLiteral("message_type"), QStringLiteral("state")};
    std::vector<BitchatPrivateRow> rows;
    rows.reserve(page.size());
    // The rows of one query share their column names: they are looked up once per set of names.
    const std::vector<QString> *columnsOf = nullptr;
    int columns[count] = {};
    for (const BitchatHistoryRow &stored : page) {
        // Compares addresses, not contents. Fifty rows that share one list need a single lookup of
        // the six names; rows with lists of their own are looked up again, which costs time but
        // gives the same result. The page outlives the loop, so the kept address stays valid.
        if (&stored.columns() != columnsOf) {
            columnsOf = &stored.columns();
            for (int column = 0; column < count; ++column) {
                columns[column] = stored.indexOf(names[column]);
            }
        }
        const auto integer = [&](Column column, std::int64_t otherwise) {
            // The value is held in a local because `get_if` points into it; the number is copied
            // out before the local ends.
            const SqliteValue value = stored.at(columns[column]);
            const std::int64_t *number = std::get_if<std::int64_t>(&value);
            return number ? *number : otherwise;
        };
        const auto text = [&](Column column) {
            const SqliteValue value = stored.at(columns[column]);
            const QString *string = std::get_if<QString>(&value);
            return string ? *string : QString();
        };
        BitchatPrivateRow row;
        row.sequence = integer(sequence, 0);
        row.messageId = text(messageId);
        // Only a stored 1 counts as outgoing; another number, a null or a text makes the message
        // incoming.
        row.outgoing = integer(outgoing, 0) == 1;
        row.body = text(body);
        row.messageType = int(integer(messageType, 0));
        // The -1 keeps a row without a state apart from one that stores 0. The type above defaults
        // to 0 instead, which `retryMessage` handles as text.
        row.state = int(integer(state, -1));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace wendloper
