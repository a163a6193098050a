/*
 * Stores one incoming text, voice clip or photo in the history and hands back an item built from
 * the stored row. receive() and the photo operation run store() and storeFile() through
 * receiveOriginal(), which lets one item in at a time. Both paths build a guard over the inbox,
 * the channel and the consent, ask it again after each wait, and join it with the admission's
 * guard before the row is written. A refused item comes back as an empty pointer, while a guard
 * that falls during the work raises a StateError. close() retires the inbox and waits for running
 * jobs.
 */
#include "service/bitchat/bitchat_private_inbox.h"

#include "service/bitchat/bitchat_history_errors.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "media/attachment_file.h"
#include "media/media_exceptions.h"

namespace wendloper {

using wendl::BitchatGuard;
using wendl::askBitchatGuard;

namespace {

[[noreturn]] void stateError(const char *message)
{
    throw wendl::StateError(QString::fromLatin1(message));
}

// A value that is not an integer reads as -1, so a row with a NULL "outgoing" fails the test for 0
// in store() and storeFile().
std::int64_t integer(const BitchatHistoryRow &row, const char *column)
{
    const SqliteValue value = row.value(QString::fromLatin1(column));
    return std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) : -1;
}

// A value that is not text reads as an empty string. store() turns away empty ids and bodies
// first, so such a row cannot pass for a match there.
QString text(const BitchatHistoryRow &row, const char *column)
{
    const SqliteValue value = row.value(QString::fromLatin1(column));
    return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
}

// True while every check holds in order; false for good once one did not or threw.
BitchatGuard allOf(std::vector<BitchatGuard> checks)
{
    return wendl::bitchatLatchingGuard([checks = std::move(checks)] {
        // Stops at the first check that fails. Callers list a check twice where those between may
        // run code that changes its answer.
        for (const BitchatGuard &check : checks) {
            if (!check()) {
                return false;
            }
        }
        return true;
    });
}

// A media item answered with nothing.
struct Refused {};

} // namespace

bool BitchatIncomingItem::current()
{
    if (retired_) {
        return false;
    }
    // The guard may run code that leads back to this item and retires it, so retired_ is read
    // again after the guard has answered.
    if (askBitchatGuard(guard_) && !retired_) {
        return true;
    }
    retired_ = true;
    return false;
}

// Builds through make_shared because receive() needs shared_from_this(); the private Key tag
// steers callers here instead of to the public constructor.
std::shared_ptr<BitchatPrivateInbox>
BitchatPrivateInbox::create(BitchatInboxAccount account, BitchatAdmission text, BitchatAdmission voice,
                            BitchatAdmission image, std::shared_ptr<wendl::BitchatPrivateConsent> consent,
                            BitchatGuard conversation, BitchatHistoryStore &history)
{
    return std::make_shared<BitchatPrivateInbox>(Key{}, std::move(account), std::move(text), std::move(voice),
                                                 std::move(image), std::move(consent), std::move(conversation),
                                                 history);
}

// Refuses parts that do not belong together before anything is stored. The account's ids and
// database pointer are not moved out in the initializers, so they can still be compared in the
// body. The persona test takes 16 characters of the fingerprint, two hex digits for each of its 8
// bytes.
BitchatPrivateInbox::BitchatPrivateInbox(Key, BitchatInboxAccount account, BitchatAdmission text,
                                         BitchatAdmission voice, BitchatAdmission image,
                                         std::shared_ptr<wendl::BitchatPrivateConsent> consent,
                                         BitchatGuard conversation, BitchatHistoryStore &history)
    : read_(std::move(account.read)), images_(std::move(account.images)),
      voicePreparer_(std::move(account.voicePreparer)), imagePreparer_(std::move(account.imagePreparer)),
      consent_(std::move(consent)), history_(history), database_(history.database()),
      conversation_(std::move(conversation)), textAdmission_(std::move(text)), voiceAdmission_(std::move(voice)),
      imageAdmission_(std::move(image))
{
    // The persona is the first 8 bytes of the local fingerprint.
    if (!consent_ || account.database != &database_ || history.account() != account.historyAccount ||
        consent_->account() != account.accountId || history.persona() != consent_->localNoise().left(16)) {
        throw wendl::ArgumentError(QStringLiteral("Bitchat inbox needs its original journal"));
    }
    // current() compares this number with the database's present one, so the inbox falls once the
    // history moves to another generation.
    historyGeneration_ = database_.bitchatHistoryGeneration();
    noise_ = consent_->remoteNoise();
    const auto &channel = consent_->channel();
    // A channel without a static key leaves the field empty; storeFile() then derives no receipt
    // id.
    remoteStatic_ = channel->remoteStatic().value_or(QByteArray());
    localStatic_ = channel->localStatic().value_or(QByteArray());
}

bool BitchatPrivateInbox::current()
{
    if (retired_) {
        return false;
    }
    // A guard asked below can lead back here. The nested call retires the inbox, and the outer
    // call sees that after the read and conversation guards.
    if (checking_) {
        retired_ = true;
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        // The generation is compared first and last, since the guards between run outside code
        // during which it could change.
        holds = database_.bitchatHistoryGeneration() == historyGeneration_ && askBitchatGuard(read_) &&
                askBitchatGuard(conversation_) && !retired_ && consent_->current() &&
                database_.bitchatHistoryGeneration() == historyGeneration_;
    } catch (...) {
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retired_ = true;
    }
    return holds;
}

bool BitchatPrivateInbox::channelCurrent(const std::shared_ptr<wendl::BitchatPeerChannel> &channel)
{
    // The channel must be the consent record's own object; another channel to the same peer does
    // not count.
    return channel && channel == consent_->channel() && channel->current();
}

QCoro::Task<bool> BitchatPrivateInbox::roomForUndecided(BitchatGuard guard)
{
    // Once the peer is decided nothing is counted. While undecided, 99 stored rows leave room for
    // one more and 100 do not.
    if (consent_->state() != wendl::BitchatConsentState::undecided) {
        co_return true;
    }
    const std::int64_t stored = co_await history_.privateIncomingCount(noise_, guard);
    co_return stored < kMaxUndecidedRows;
}

wendl::Future<std::shared_ptr<BitchatIncomingText>>
BitchatPrivateInbox::receive(std::shared_ptr<const wendl::BitchatChannelMessage> message)
{
    Self self = shared_from_this();
    return receiveOriginal<std::shared_ptr<BitchatIncomingText>>(
        [self, message]() -> QCoro::Task<std::shared_ptr<BitchatIncomingText>> {
            // The inner lambda captures nothing and takes its values as parameters, because a
            // coroutine copies parameters into its frame while captures live in a closure that may
            // be gone when it resumes.
            return [](Self self, std::shared_ptr<const wendl::BitchatChannelMessage> message)
                       -> QCoro::Task<std::shared_ptr<BitchatIncomingText>> {
                const auto stored = co_await self->store(self, message);
                co_return stored;
            }(self, message);
        });
}

// A repeated id with the same body goes through again without the room check, while the same id
// with another body is refused.
QCoro::Task<std::shared_ptr<BitchatIncomingText>>
BitchatPrivateInbox::store(Self self, std::shared_ptr<const wendl::BitchatChannelMessage> message)
{
    const auto channel = message->channel();
    const QString id = message->message().messageId();
    const QString body = message->message().content();
    if (!current() || !channelCurrent(channel) || id.isEmpty() || body.isEmpty()) {
        co_return {};
    }
    // The result's guard keeps this check, so it holds the inbox weakly and a stored item does not
    // keep the inbox alive.
    std::weak_ptr<BitchatPrivateInbox> weak = self;
    const auto inboxCurrent = [weak] {
        const auto inbox = weak.lock();
        return inbox && inbox->current();
    };
    const BitchatGuard receiving = consent_->captureReceive();
    const BitchatGuard item = allOf({inboxCurrent, [channel] { return channel->current(); }, receiving, inboxCurrent});
    if (!item()) {
        co_return {};
    }
    // From here on a fallen guard is reported as an error, since reads and writes may have begun.
    const auto lost = [] { stateError("Original Bitchat incoming part retired"); };

    const auto existing = co_await history_.privatePart(id, noise_, false, item);
    if (!item()) {
        lost();
    }
    if (existing && text(*existing, "body") != body) {
        co_return {};
    }
    const auto admitted = co_await textAdmission_(message, !existing);
    if (!item()) {
        lost();
    }
    // An empty answer, or a guard that does not hold at once, is a refusal. item() is asked on
    // both sides because the admission's guard is outside code.
    if (!admitted || !item() || !askBitchatGuard(*admitted) || !item()) {
        co_return {};
    }
    const BitchatGuard commit = allOf({item, *admitted, item});
    if (!existing) {
        const bool room = co_await roomForUndecided(commit);
        if (!commit()) {
            lost();
        }
        if (!room) {
            co_return {};
        }
    }

    bool fresh = false;
    try {
        fresh = co_await history_.recordPrivate(body, id, noise_, commit);
    } catch (const BitchatHistoryConflict &) {
        // A conflict counts as a refusal only while the guard holds; otherwise the retirement is
        // what gets reported.
        if (!commit()) {
            lost();
        }
        co_return {};
    } catch (const BitchatHistoryRetired &) {
        // The store refuses once the commit guard failed, also right after its write.
        if (!commit()) {
            lost();
        }
        throw;
    }
    if (!commit()) {
        lost();
    }
    // The row is read back so that the result carries the stored body and sequence, and a row that
    // differs from the message yields nothing.
    const auto row = co_await history_.privatePart(id, noise_, false, commit);
    if (!commit()) {
        lost();
    }
    if (!row || text(*row, "body") != body || text(*row, "message_id") != id || integer(*row, "outgoing") != 0) {
        co_return {};
    }
    // The consent record hears of the message after its row was checked. If it declines, the
    // answer is empty although the row is written.
    if (!consent_->receive(*message)) {
        co_return {};
    }
    if (!commit()) {
        lost();
    }
    // The result depends on the inbox and the channel alone; the receive and admission guards
    // served the writing and are left out.
    auto result = std::make_shared<BitchatIncomingText>(id, text(*row, "body"), integer(*row, "sequence"), fresh,
                                                        allOf({inboxCurrent, [channel] { return channel->current(); }}));
    if (!commit()) {
        stateError("Original Bitchat incoming result retired");
    }
    co_return result;
}

QCoro::Task<std::shared_ptr<BitchatIncomingMedia>>
BitchatPrivateInbox::storeFile(Self self, BitchatStoredKind kind, std::shared_ptr<const wendl::BitchatChannelFile> file,
                               BitchatGuard guard)
{
    const bool image = kind == BitchatStoredKind::image;
    const auto channel = file->channel();
    if (!current() || !channelCurrent(channel) || (image && !askBitchatGuard(images_))) {
        co_return {};
    }
    const BitchatGuard accepted = consent_->captureAccepted();
    const auto state = channel->peerState();
    // A peer whose announced capabilities lack the private files bit is refused before its file is
    // looked at.
    if (!state || (state->capabilities() & wendl::BitchatPeerState::privateFiles) == 0) {
        co_return {};
    }
    std::weak_ptr<BitchatPrivateInbox> weak = self;
    const auto inboxCurrent = [weak] {
        const auto inbox = weak.lock();
        return inbox && inbox->current();
    };
    const BitchatGuard photos = image ? images_ : BitchatGuard([] { return true; });
    // Compares the state object itself, so a replaced peer state ends the work even if its
    // contents are equal.
    const auto sameState = [channel, state] { return channel->peerState() == state; };
    const auto channelLive = [channel] { return channel->current(); };
    const BitchatGuard item = allOf({inboxCurrent, photos, channelLive, accepted, sameState, guard, inboxCurrent,
                                     channelLive, accepted, sameState, photos});
    if (!item()) {
        co_return {};
    }
    const char *const retiredText = image ? "Original private image input retired" : "Original private voice input retired";
    const auto lost = [retiredText] { stateError(retiredText); };

    const wendl::BitchatFilePacket &packet = file->packet();
    try {
        // Called for its FormatError alone: a malformed file is refused before the history is
        // read.
        if (image) {
            wendl::BitchatImageClip::inspectFile(packet);
        } else {
            wendl::BitchatVoiceClip::inspectFile(packet);
        }
    } catch (const wendl::FormatError &) {
        co_return {};
    }
    if (!item()) {
        lost();
    }
    const QString fileName = packet.fileName().value_or(QString());
    const std::optional<QString> receiptId = remoteStatic_.isEmpty() || localStatic_.isEmpty()
        ? std::nullopt
        : wendl::BitchatPrivateMediaIdentity::stableId(fileName, localStatic_, remoteStatic_);
    // The stable id comes from the file name and both static keys. Without it the file's local id
    // serves, and the item gets an empty receipt id.
    const QString messageId = receiptId.value_or(file->localId());
    const BitchatMediaKey key = BitchatMediaKey::privateItem(messageId, noise_, false, history_.persona());

    const auto existing = co_await history_.privatePart(messageId, noise_, false, item);
    if (!item()) {
        lost();
    }
    if (existing && integer(*existing, "message_type") != std::int64_t(kind)) {
        co_return {};
    }
    const auto admitted = co_await (image ? imageAdmission_ : voiceAdmission_)(file, !existing);
    if (!item()) {
        lost();
    }
    if (!admitted || !item() || !askBitchatGuard(*admitted) || !item()) {
        co_return {};
    }
    const BitchatGuard commit = allOf({item, *admitted, item});
    if (!existing) {
        const bool room = co_await roomForUndecided(commit);
        if (!commit()) {
            lost();
        }
        if (!room) {
            co_return {};
        }
    }

    const QString storedName = fileName.isEmpty() ? QString::fromLatin1(image ? "image.jpg" : "voice.m4a") : fileName;
    const auto source = std::make_shared<const NamedMemoryFile>(packet.content().toByteArray(), storedName);
    std::shared_ptr<PreparedBitchatFile> prepared;
    std::shared_ptr<BitchatIncomingMedia> result;
    // The error is kept until after the try block so that the prepared file is retired on success,
    // refusal and failure alike.
    std::exception_ptr failure;
    try {
        bool fresh = false;
        try {
            if (image) {
                auto photo = co_await PreparedBitchatImage::prepare(commit, storedName, imagePreparer_, source);
                // Assigned before the guard is asked, so a lost() right after it still leaves the
                // file to be retired below.
                prepared = photo;
                if (!commit()) {
                    lost();
                }
                fresh = co_await history_.recordPrivateImage(messageId, photo, noise_, false, commit);
            } else {
                auto clip = co_await PreparedBitchatVoice::prepare(commit, storedName, voicePreparer_, source);
                prepared = clip;
                if (!commit()) {
                    lost();
                }
                fresh = co_await history_.recordPrivateVoice(messageId, noise_, false, clip, commit);
            }
        } catch (const ImagePreparationException &) {
            // Asks item and not commit: if the admission's guard alone fell, a failed preparation
            // is a refusal and not an error.
            if (!item()) {
                lost();
            }
            throw Refused{};
        } catch (const AudioPreparationException &) {
            if (!item()) {
                lost();
            }
            throw Refused{};
        } catch (const BitchatHistoryConflict &) {
            if (!commit()) {
                lost();
            }
            throw Refused{};
        } catch (const BitchatHistoryFull &) {
            if (!commit()) {
                lost();
            }
            throw Refused{};
        } catch (const BitchatHistoryRetired &) {
            if (!commit()) {
                lost();
            }
            throw;
        }
        if (!commit()) {
            lost();
        }
        const auto row = co_await history_.privatePart(messageId, noise_, false, commit);
        if (!commit()) {
            lost();
        }
        if (row && text(*row, "message_id") == messageId && integer(*row, "outgoing") == 0 &&
            integer(*row, "message_type") == std::int64_t(kind)) {
            const std::int64_t sequence = integer(*row, "sequence");
            const QString receipt = receiptId.value_or(QString());
            if (image) {
                // Unlike a text, a media item keeps the whole commit guard, so it also falls with
                // the peer state, the acceptance or the caller's guard.
                result = std::make_shared<BitchatIncomingImage>(key, receipt, sequence, fresh, commit);
            } else {
                result = std::make_shared<BitchatIncomingVoice>(key, receipt, sequence, fresh, commit);
            }
        }
    } catch (const Refused &) {
        result = nullptr;
    } catch (...) {
        failure = std::current_exception();
    }
    if (prepared) {
        prepared->retire();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

wendl::Future<void> BitchatPrivateInbox::close()
{
    if (closing_) {
        return *closing_;
    }
    // Set before waiting, so no new item starts and a running one stops at its next guard.
    retired_ = true;
    closing_ = jobs_.whenIdle();
    return *closing_;
}

} // namespace wendloper
