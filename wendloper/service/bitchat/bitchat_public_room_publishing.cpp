// The public room's own posts: text, voice clips and photos through the active attachment, and
// the frame-size budget and photo guards the room page uses.
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_prepared_media.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/bitchat/bitchat_room_transport.h"
#include "service/storage/database_service.h"

#include "bitchat/bitchat_public_cache.h"
#include "core/errors.h"
#include "features/social/social_profile_action.h"

namespace wendloper {

namespace {

// Sends the room's own text, voice and photo posts over the active radio, and supplies the
// frame-size reads and photo guards around them. A send checks the room's state, then publish()
// raises sending_ and runs the matching coroutine as a job, lowering the flag when it ends. Each
// coroutine claims the action, prepares its frames, stores the history rows within the transport's
// budget, notes the frames in the cache and only then writes them. The room or radio can change
// during a wait, so the `live` guard is asked again after each of these waits. If the cache or
// writing step fails, the stored rows whose frames did not go out are deleted.
constexpr qsizetype kPublicTextBytes = 2048;

// A refusal travels as an already failed future, so the caller meets it in the same place as an
// error from the running job.
wendl::Future<void> refused(const char *message)
{
    return wendl::Future<void>::failed(std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message))));
}

// A missing scope and a check that throws both count as lapsed, which leaves callers a single
// false answer to handle.
bool scopeCurrent(const wendl::BitchatPreparedPublic &prepared)
{
    try {
        return prepared.scope && prepared.scope->current();
    } catch (...) {
        return false;
    }
}

// The limit counts UTF-8 bytes, not characters: 1024 two-byte letters make 2048 bytes and fit,
// while 1025 make 2050 and are refused. The untrimmed text is what is measured; trimming only
// serves to rule out a blank message.
bool originalPublicPlan(const wendl::BitchatTextPlan &plan)
{
    if (plan.text().trimmed().isEmpty() || plan.text().toUtf8().size() > kPublicTextBytes ||
        plan.partBytes() != wendl::BitchatTextPlan::publicPartBytes || plan.parts().isEmpty()) {
        return false;
    }
    // Building the public plan again from the same text turns a text that publicMessage throws on
    // into a plain false, which sendTextNow reports as an ArgumentError.
    try {
        return wendl::BitchatTextPlan::publicMessage(plan.text()).partBytes() ==
               wendl::BitchatTextPlan::publicPartBytes;
    } catch (...) {
        return false;
    }
}

// Deletes the recorded rows whose frames were not written; the publication's own error is the
// one that passes on.
QCoro::Task<void> dropUnwritten(std::shared_ptr<BitchatHistoryStore> history, std::vector<QString> messageIds)
{
    if (!history || messageIds.empty()) {
        co_return;
    }
    try {
        // The guard is constantly true because the send's own guard may be the very thing that
        // lapsed, and the rows must still be deleted then.
        co_await history->removeUnsentPublic(messageIds, [] { return true; });
    } catch (...) {
    }
}

} // namespace

// The flag goes up before the job is made, so a second send that arrives while this one waits is
// refused by the sending_ check in the send methods. Callers make that check and pass a radio that
// is not null.
wendl::Future<void> BitchatPublicRoom::publish(BitchatRoomRadioPtr radio, std::function<QCoro::Task<void>()> work)
{
    sending_ = true;
    std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    wendl::Future<void> running = job<void>(nullptr, [weak, work]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            co_await work();
        } catch (...) {
            // The error is held until the flag is lowered and listeners are notified. Passing it
            // on at once would leave sending_ set, and later sends would be refused.
            failure = std::current_exception();
        }
        if (const auto self = weak.lock()) {
            self->sending_ = false;
            self->notify();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    radio->jobs_.add(running);
    return running;
}

wendl::Future<void> BitchatPublicRoom::send(wendl::BitchatTextPlan plan, Action action)
{
    if (sending_ || !current() || !active_) {
        return refused("Original public send unavailable");
    }
    // The attachment is fixed here. The job stays with the radio the send began on and does not
    // move to one that becomes active later.
    BitchatRoomRadioPtr radio = active_;
    auto self = shared_from_this();
    return publish(radio, [self, radio, plan, action]() { return self->sendTextNow(radio, plan, action); });
}

// Works in three rounds: prepare all parts, store all rows, write all frames. A part that cannot
// be prepared therefore leaves neither a row nor a frame behind.
QCoro::Task<void> BitchatPublicRoom::sendTextNow(BitchatRoomRadioPtr radio, wendl::BitchatTextPlan plan,
                                                 Action action)
{
    auto keep = shared_from_this();
    // claim() stands last in the chain, so the action is not claimed when the room or the radio
    // has already ruled the send out. The checks made in send() are not enough, as the state may
    // have changed before the job runs.
    if (!ownsRadio(radio) || !radio->canWrite() || !action || !action->claim()) {
        wendl::raise<wendl::StateError>("Original public send unavailable");
    }
    if (!originalPublicPlan(plan)) {
        wendl::raise<wendl::ArgumentError>("Original public text plan required");
    }
    notify();
    std::weak_ptr<BitchatPublicRoom> weak = keep;
    // The room is held weakly, so copies of the guard given to the channel, transport and history
    // do not keep it alive. Ownership and canWrite() are asked on both sides of action->current(),
    // so a change made during that call is still seen.
    const wendl::BitchatGuard live = [weak, radio, action] {
        const auto self = weak.lock();
        return self && self->ownsRadio(radio) && radio->canWrite() && action->current() && self->ownsRadio(radio) &&
               radio->canWrite();
    };
    const auto retired = [] { wendl::raise<wendl::StateError>("Original public send retired"); };
    if (!live()) {
        retired();
    }
    const BitchatRadioParts &parts = radio->parts();
    // One clock reading serves the whole message, and each part adds its index in milliseconds:
    // from 5000, three parts get 5000, 5001 and 5002. Parts thus carry distinct times that rise in
    // reading order.
    const std::int64_t start = database_.incomingFileNow().millis();
    std::vector<wendl::BitchatPreparedPublic> prepared;
    std::vector<BitchatStoredPart> rows;
    for (qsizetype index = 0; index < plan.parts().size(); ++index) {
        const QString &text = plan.parts()[index].text;
        wendl::BitchatPreparedPublic part = co_await parts.channel->_prepareMessage(
            text, std::uint64_t(start + index), wendl::BitchatPublicChannel::maxHops, live);
        if (!live()) {
            retired();
        }
        // The prepared bytes have a scope of their own, which is asked in addition to `live`.
        if (!scopeCurrent(part)) {
            wendl::raise<wendl::StateError>("Original public bytes retired");
        }
        // The id is taken from the frame before the move below gives the part away. It names the
        // history row, and a failed send deletes the row by it.
        rows.push_back(BitchatStoredPart{wendl::BitchatPublicCache::identityOf(part.frame), text});
        prepared.push_back(std::move(part));
    }
    std::shared_ptr<BitchatHistoryStore> history = parts.history;
    const QString author = radio->personaId();
    const QString nickname = nickname_ ? nickname_() : QString();
    // Storing happens inside the budgeted work, so a post the transport refuses for its rate
    // stores no row.
    co_await transport_.publishBitchatPublic(live, [history, author, nickname, rows, live]() {
        return history->recordPublicParts(author, nickname, rows, live);
    });

    std::size_t written = 0;
    std::exception_ptr failure;
    try {
        if (!live()) {
            retired();
        }
        // All parts are checked and remembered before the first is written. A lapsed scope in the
        // last part thus stops the message before any of it has gone out.
        for (const wendl::BitchatPreparedPublic &part : prepared) {
            if (!scopeCurrent(part) || !cache_->rememberSent(part)) {
                wendl::raise<wendl::StateError>("Original public publication retired");
            }
            if (!live()) {
                retired();
            }
        }
        for (const wendl::BitchatPreparedPublic &part : prepared) {
            co_await parts.writer(part.frame, live);
            // Counted before `live` is asked, so a part that went out keeps its row even if the
            // guard lapses right after. If the second of three writes throws, written is 1 and the
            // rows at index 1 and 2 are deleted.
            ++written;
            if (!live()) {
                retired();
            }
        }
    } catch (...) {
        // The error is only kept here, because C++ allows no co_await inside a catch handler and
        // the deletion has to be awaited.
        failure = std::current_exception();
    }
    if (failure) {
        std::vector<QString> unwritten;
        for (std::size_t index = written; index < rows.size(); ++index) {
            unwritten.push_back(rows[index].messageId);
        }
        co_await dropUnwritten(history, std::move(unwritten));
        std::rethrow_exception(failure);
    }
}

wendl::Future<void> BitchatPublicRoom::sendVoice(std::shared_ptr<PreparedBitchatVoice> voice, Action action)
{
    if (sending_ || !current() || !active_ || !voice || !voice->current()) {
        return refused("Original public voice unavailable");
    }
    BitchatRoomRadioPtr radio = active_;
    auto self = shared_from_this();
    return publish(radio, [self, radio, voice, action]() { return self->sendMediaNow(radio, voice, nullptr, action); });
}

wendl::Future<void> BitchatPublicRoom::sendImage(std::shared_ptr<PreparedBitchatImage> image, Action action)
{
    // Photos need canUseImages() on top of what a voice clip needs. It is asked again in the job,
    // since the permission can change before that runs.
    if (sending_ || !current() || !active_ || !image || !canUseImages() || !image->current()) {
        return refused("Original public image unavailable");
    }
    BitchatRoomRadioPtr radio = active_;
    auto self = shared_from_this();
    return publish(radio, [self, radio, image, action]() { return self->sendMediaNow(radio, nullptr, image, action); });
}

// Serves both kinds of media: one of `voice` and `image` is set, and a non-null image selects the
// photo path. A file becomes a single frame, so one id and one written flag replace the lists and
// the count of the text path.
QCoro::Task<void> BitchatPublicRoom::sendMediaNow(BitchatRoomRadioPtr radio,
                                                  std::shared_ptr<PreparedBitchatVoice> voice,
                                                  std::shared_ptr<PreparedBitchatImage> image, Action action)
{
    auto keep = shared_from_this();
    const bool photo = image != nullptr;
    const std::shared_ptr<PreparedBitchatFile> file =
        photo ? std::static_pointer_cast<PreparedBitchatFile>(image)
              : std::static_pointer_cast<PreparedBitchatFile>(voice);
    const char *unavailable = photo ? "Original public image unavailable" : "Original public voice unavailable";
    const char *retiredText = photo ? "Original public image retired" : "Original public voice retired";
    // The claim is again the last condition, so a lapsed file or a missing photo permission leaves
    // the action unclaimed.
    const bool startable = ownsRadio(radio) && radio->canWrite() && action && (!photo || canUseImages()) &&
                           file->current() && action->claim();
    if (!startable) {
        wendl::raise<wendl::StateError>(unavailable);
    }
    notify();
    std::weak_ptr<BitchatPublicRoom> weak = keep;
    // For a photo the permission is asked first and last, so that a withdrawal during the other
    // checks still turns the answer false.
    const wendl::BitchatGuard live = wendl::bitchatLatchingGuard([weak, radio, action, file, photo] {
        const auto self = weak.lock();
        return self && (!photo || self->canUseImages()) && self->ownsRadio(radio) && radio->canWrite() &&
               action->current() && file->current() && (!photo || self->canUseImages());
    });
    const auto retired = [retiredText] { wendl::raise<wendl::StateError>(retiredText); };
    const BitchatRadioParts &parts = radio->parts();
    if (!live() || !parts.frameBytes) {
        retired();
    }
    // The budget is read from this radio for this send, and the file is held against it before a
    // frame is prepared.
    const qsizetype budget = co_await parts.frameBytes();
    if (!live()) {
        retired();
    }
    if (photo) {
        image->requireBudget(false, budget);
    } else {
        voice->requireBudget(false, budget);
    }
    wendl::BitchatPreparedPublic prepared =
        co_await parts.channel->prepareFile(file->packet(), live, std::uint64_t(database_.incomingFileNow().millis()));
    if (!live()) {
        retired();
    }
    if (!scopeCurrent(prepared)) {
        wendl::raise<wendl::StateError>(photo ? "Original public image bytes retired"
                                              : "Original public voice bytes retired");
    }
    std::shared_ptr<BitchatHistoryStore> history = parts.history;
    const QString author = radio->personaId();
    const QString nickname = nickname_ ? nickname_() : QString();
    const QString messageId = wendl::BitchatPublicCache::identityOf(prepared.frame);
    // Only a row this publication stored is taken back: one already there under the same id stays.
    auto stored = std::make_shared<bool>(false);
    co_await transport_.publishBitchatPublic(live, [=]() -> wendl::Future<void> {
        // Everything is passed as an argument because arguments are copied into the coroutine's
        // frame. Captures would belong to the lambda object, a temporary that is gone once the
        // coroutine first waits.
        return wendl::share([](std::shared_ptr<BitchatHistoryStore> history, QString author, QString messageId,
                               std::shared_ptr<PreparedBitchatVoice> voice, std::shared_ptr<PreparedBitchatImage> image,
                               QString nickname, wendl::BitchatGuard live,
                               std::shared_ptr<bool> stored) -> QCoro::Task<void> {
            // The shared flag carries the store's answer out of the work to the failure handling
            // below.
            if (image) {
                *stored = co_await history->recordPublicImage(author, messageId, image, nickname, live, false, true);
            } else {
                *stored = co_await history->recordPublicVoice(author, messageId, voice, nickname, live, false, true);
            }
        }(history, author, messageId, voice, image, nickname, live, stored));
    });

    bool written = false;
    std::exception_ptr failure;
    try {
        if (!live()) {
            retired();
        }
        if (!scopeCurrent(prepared) || !cache_->rememberSent(prepared)) {
            wendl::raise<wendl::StateError>(photo ? "Original public image publication retired"
                                                  : "Original public voice publication retired");
        }
        if (!live()) {
            retired();
        }
        co_await parts.writer(prepared.frame, live);
        // Set before the last guard check: a clip that went out and then lost its guard still ends
        // in an error, but keeps its row.
        written = true;
        if (!live()) {
            retired();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!written && *stored) {
            co_await dropUnwritten(history, {messageId});
        }
        std::rethrow_exception(failure);
    }
}

wendl::Future<qsizetype> BitchatPublicRoom::readVoiceFrameBytes()
{
    return readFrameBytes(false);
}

wendl::Future<qsizetype> BitchatPublicRoom::readImageFrameBytes()
{
    return readFrameBytes(true);
}

// Ends in a positive size or an error. The conditions are asked on both sides of the wait, and a
// size of zero or less is reported like a retired attachment.
wendl::Future<qsizetype> BitchatPublicRoom::readFrameBytes(bool image)
{
    const char *unavailable = image ? "Original public image unavailable" : "Original public voice unavailable";
    if (!active_) {
        return wendl::Future<qsizetype>::failed(
            std::make_exception_ptr(wendl::StateError(QString::fromLatin1(unavailable))));
    }
    BitchatRoomRadioPtr radio = active_;
    std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    return job<qsizetype>(radio, [weak, radio, image]() -> QCoro::Task<qsizetype> {
        const char *retiredText = image ? "Original public image retired" : "Original public voice retired";
        const auto holds = [&] {
            const auto self = weak.lock();
            return self && self->ownsRadio(radio) && radio->canWrite() && (!image || self->canUseImages());
        };
        if (!holds() || !radio->parts().frameBytes) {
            wendl::raise<wendl::StateError>(retiredText);
        }
        const qsizetype bytes = co_await radio->parts().frameBytes();
        if (!holds() || bytes <= 0) {
            wendl::raise<wendl::StateError>(retiredText);
        }
        co_return bytes;
    });
}

// The returned function may outlive the room, since it holds it weakly and answers with a failed
// future once the room is gone. The attachment is looked up at each call, not at the time of
// capture.
std::function<wendl::Future<qsizetype>()> BitchatPublicRoom::voiceFrameBytes()
{
    std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    return [weak]() {
        const auto self = weak.lock();
        return self ? self->readVoiceFrameBytes()
                    : wendl::Future<qsizetype>::failed(std::make_exception_ptr(
                          wendl::StateError(QStringLiteral("Original public voice unavailable"))));
    };
}

// As with voice, nothing is checked at capture; the photo permission is asked when the read runs.
std::function<wendl::Future<qsizetype>()> BitchatPublicRoom::imageFrameBytes()
{
    std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    return [weak]() {
        const auto self = weak.lock();
        return self ? self->readImageFrameBytes()
                    : wendl::Future<qsizetype>::failed(std::make_exception_ptr(
                          wendl::StateError(QStringLiteral("Original public image unavailable"))));
    };
}

// Ties a photo purpose to the attachment active now. Another radio that becomes active later does
// not satisfy the guard, because it keeps asking about the captured one, and only weakly, so it
// does not prolong that radio's life.
std::function<bool()> BitchatPublicRoom::captureImagePurpose()
{
    if (!active_ || !canUseImages()) {
        return wendl::bitchatNeverGuard();
    }
    std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    std::weak_ptr<BitchatRoomRadio> weakRadio = active_;
    return wendl::bitchatLatchingGuard([weak, weakRadio] {
        const auto self = weak.lock();
        const auto radio = weakRadio.lock();
        return self && radio && self->canUseImages() && self->ownsRadio(radio) && radio->canWrite() &&
               self->canUseImages();
    });
}

// Needs no radio, unlike captureImagePurpose(): only the permission and revealEpoch_ count.
// Changing revealEpoch_ makes the guards captured under the earlier value answer false together.
std::function<bool()> BitchatPublicRoom::captureImageRead()
{
    std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    const wendl::BitchatToken epoch = revealEpoch_;
    return wendl::bitchatLatchingGuard([weak, epoch] {
        const auto self = weak.lock();
        return self && self->canUseImages() && self->revealEpoch_ == epoch;
    });
}

} // namespace wendloper
