/*
 * Takes one public mesh frame at a time, has the channel turn it into an event, and writes an
 * admitted event to the history once. receive() runs receiveNow(), which passes the event to
 * persist() for duplicate checks, file inspection, key lookup, admission, storing and remembering;
 * the channel itself asks keys() for sender keys. Everything rests on current(), which retires the
 * ingress for good the first time it fails. State can change at each await, so the guards are
 * asked again after it. A refused event gives false, while a lost guard is mostly a StateError.
 * close() retires first and then waits for work still running.
 */
#include "service/bitchat/bitchat_public_ingress.h"

#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_prepared_media.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/storage/database_service.h"

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_public_cache.h"
#include "core/errors.h"
#include "features/social/social_profile_action.h"
#include "media/attachment_file.h"
#include "media/media_exceptions.h"

#include <QCryptographicHash>

namespace wendloper {

namespace {

using wendl::BitchatGuard;
using wendl::BitchatIngressRejection;
using wendl::BitchatPublicKind;
using wendl::BitchatPublicKeyReadPtr;

// Ends persist() when the ingress, the event's scope, its key read or the photo permission stops
// holding. This is an error and not a plain false, so the caller can tell a lost context from an
// event that was merely refused or already seen.
[[noreturn]] void eventRetired()
{
    wendl::raise<wendl::StateError>("Original public event retired");
}

[[noreturn]] void admissionRetired()
{
    wendl::raise<wendl::StateError>("Original public admission retired");
}

// Only a stored integer 1 blocks. A missing row, a null or a value of another type counts as not
// blocked, so a peer with no row yet passes.
bool blockedRow(const std::optional<BitchatHistoryRow> &row)
{
    if (!row) {
        return false;
    }
    const SqliteValue value = row->value(QStringLiteral("blocked"));
    return std::holds_alternative<std::int64_t>(value) && std::get<std::int64_t>(value) == 1;
}

QString nicknameOf(const std::optional<BitchatHistoryRow> &row)
{
    if (!row) {
        return {};
    }
    const SqliteValue value = row->value(QStringLiteral("nickname"));
    return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
}

// A null read and a read whose check throws both count as not current, so callers need no null
// test or try block of their own.
bool readCurrent(const BitchatPublicKeyReadPtr &read)
{
    try {
        return read && read->current();
    } catch (...) {
        return false;
    }
}

} // namespace

std::shared_ptr<BitchatPublicIngress> BitchatPublicIngress::create(BitchatRoomIngressParts parts)
{
    // The persona must still be on the very snapshot given here, and the history must belong to
    // the same account and to the persona named by the hex of that snapshot's peer id. Otherwise
    // events could be written to another persona's journal.
    const bool original = parts.snapshot && parts.persona && parts.history && parts.cache &&
                          parts.persona->snapshot() == parts.snapshot && parts.history->account() == parts.account &&
                          parts.history->persona() == BitchatPublicRoom::hex(parts.snapshot->peerId());
    if (!original) {
        wendl::raise<wendl::ArgumentError>("Bitchat public ingress needs its original journal");
    }
    auto ingress = std::make_shared<BitchatPublicIngress>(Key(), std::move(parts));
    // The cache and the channel are owned by the ingress and keep these callbacks, so the
    // callbacks hold it weakly. A shared pointer would form a cycle and the ingress would never be
    // freed.
    std::weak_ptr<BitchatPublicIngress> weak = ingress;
    const BitchatGuard current = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    // Taken from the ingress because `parts` has been moved from. The clock callback keeps this
    // plain reference, so the database must outlive the cache.
    DatabaseService &database = ingress->parts_.history->database();
    // The cache has to be set before anything asks current(), which treats a null cache_ as a
    // failure and retires the ingress permanently.
    ingress->cache_ = wendl::BitchatPublicCache::create([&database] { return database.incomingFileNow(); }, current);
    ingress->channel_ = wendl::BitchatPublicChannel::create(
        current, [] { return false; },
        [weak](QByteArray sender) -> QCoro::Task<BitchatPublicKeyReadPtr> {
            const auto self = weak.lock();
            if (!self) {
                co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, [] { return false; });
            }
            co_return co_await self->keys(std::move(sender));
        },
        ingress->parts_.snapshot, ingress->parts_.persona, [weak](BitchatIngressRejection reason) {
            if (const auto self = weak.lock()) {
                self->reject(reason);
            }
        });
    return ingress;
}

BitchatRoomIngressFactory BitchatPublicIngress::factory()
{
    return [](BitchatRoomIngressParts parts) -> std::shared_ptr<BitchatRoomIngress> {
        return create(std::move(parts));
    };
}

BitchatPublicIngress::BitchatPublicIngress(Key, BitchatRoomIngressParts parts)
    : parts_(std::move(parts)), photoPermission_(std::make_shared<wendl::SocialProfileAction>(parts_.photoPermission))
{
}

BitchatPublicIngress::~BitchatPublicIngress() = default;

// Asking has a side effect: the first failure retires the ingress, and later calls return false
// without running the guard. A guard that throws counts as failed.
bool BitchatPublicIngress::current()
{
    if (retired_) {
        return false;
    }
    // Reached when the guard being asked calls back into current(). The nested call retires the
    // ingress instead of recursing, and the outer call then fails as well.
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        // retired_ is read again after the guard, because running the guard may itself have
        // retired the ingress.
        holds = wendl::askBitchatGuard(parts_.guard) && !retired_ && cache_ && !cache_->isRetired() && parts_.cache &&
                !parts_.cache->isRetired();
    } catch (...) {
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retire();
        return false;
    }
    return true;
}

void BitchatPublicIngress::check()
{
    if (!current()) {
        wendl::raise<wendl::StateError>("Original Bitchat public ingress retired");
    }
}

wendl::Future<bool> BitchatPublicIngress::receive(wendl::BitchatFrame frame, std::int64_t nowMs,
                                                  wendl::BitchatGuard live)
{
    // Receives do not queue: a second call while one is running gets a failed future, and the
    // caller has to wait for the first to end.
    if (retired_ || busy_) {
        return wendl::Future<bool>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Bitchat public ingress still owned"))));
    }
    busy_ = true;
    const std::uint64_t id = nextReceive_++;
    // The coroutine lambda captures nothing and takes its state as parameters, which are copied
    // into its frame. Captures would die with the temporary lambda at the first suspension.
    wendl::Future<bool> running = wendl::share(
        [](std::shared_ptr<BitchatPublicIngress> self, std::uint64_t id, wendl::BitchatFrame frame,
           std::int64_t nowMs, wendl::BitchatGuard live) -> QCoro::Task<bool> {
            std::exception_ptr failure;
            bool result = false;
            try {
                result = co_await self->receiveNow(std::move(frame), nowMs, std::move(live));
            } catch (...) {
                failure = std::current_exception();
            }
            // Cleared before the error is passed on, so a failed receive does not block the next
            // one.
            self->busy_ = false;
            self->inFlight_.erase(id);
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return result;
        }(shared_from_this(), id, std::move(frame), nowMs, std::move(live)));
    // A receive that finished without suspending has already run its erase. Adding it now would
    // leave an entry that no later step of that receive removes.
    if (!running.isReady()) {
        inFlight_.emplace(id, running);
    }
    return running;
}

QCoro::Task<bool> BitchatPublicIngress::receiveNow(wendl::BitchatFrame frame, std::int64_t nowMs,
                                                   wendl::BitchatGuard live)
{
    check();
    std::optional<wendl::BitchatPublicEvent> event = co_await channel_->receive(std::move(frame), nowMs, live, live);
    check();
    bool result = false;
    if (event) {
        result = co_await persist(std::move(*event));
    }
    check();
    co_return result;
}

// Answers with a read that is never null. Its keys come from the key source first and from the
// retained ones in cache_ only if the source's read is current but has none. With no key source,
// or a read that is not current, the result has no keys and never holds.
QCoro::Task<BitchatPublicKeyReadPtr> BitchatPublicIngress::keys(QByteArray sender)
{
    auto keep = shared_from_this();
    check();
    BitchatPublicKeyReadPtr first;
    if (parts_.keySource) {
        first = co_await parts_.keySource(sender);
    }
    check();
    if (!readCurrent(first)) {
        co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, [] { return false; });
    }
    wendl::BitchatPublicKeysPtr found = first->keys();
    BitchatPublicKeyReadPtr retained;
    if (!found) {
        retained = cache_->lookup(sender);
        found = retained ? retained->keys() : nullptr;
    }
    std::weak_ptr<BitchatPublicIngress> weak = keep;
    // Ties the answer to every read it came from. The ingress is asked at both ends because asking
    // the reads may run code that retires it.
    const BitchatGuard holds = [weak, first, retained] {
        const auto self = weak.lock();
        return self && self->current() && readCurrent(first) && (!retained || readCurrent(retained)) &&
               self->current();
    };
    // Finding no keys is still a valid answer: this read holds for as long as its sources do,
    // unlike the never-holding one above.
    if (!found) {
        co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, holds);
    }
    auto copy = std::make_shared<wendl::BitchatPublicKeys>(
        [holds, found] { return holds() && found->current(); }, found->noiseKey(), found->signingKey());
    co_return std::make_shared<wendl::BitchatPublicKeyRead>(std::move(copy), holds);
}

void BitchatPublicIngress::reject(BitchatIngressRejection reason)
{
    if (current() && parts_.diagnostics) {
        parts_.diagnostics->reject(reason);
    }
}

QCoro::Task<bool> BitchatPublicIngress::persist(wendl::BitchatPublicEvent event)
{
    auto keep = shared_from_this();
    const bool isFile = event.kind == BitchatPublicKind::file;
    const bool post = isFile || event.kind == BitchatPublicKind::message;
    // What the guards read, shared so that a guard handed to preparation or history outlives nothing.
    struct Hold {
        std::weak_ptr<BitchatPublicIngress> ingress;
        wendl::BitchatPublicScopePtr scope;
        BitchatPublicKeyReadPtr keyRead;
        std::shared_ptr<wendl::SocialProfileAction> photoPermission;
        bool photo = false;
        std::optional<BitchatGuard> admitted;

        bool ingressCurrent() const
        {
            const auto self = ingress.lock();
            return self && self->current();
        }
        // Becomes stricter as persist() goes on: the key read counts once it is set, and the photo
        // permission once the file is known to be a photo.
        bool verified()
        {
            bool scopeHolds = false;
            try {
                scopeHolds = scope && scope->current();
            } catch (...) {
            }
            return ingressCurrent() && scopeHolds && (!keyRead || readCurrent(keyRead)) &&
                   (!photo || photoPermission->current()) && ingressCurrent();
        }
        // Needs an admission, so it is false until one is stored. The verification is repeated
        // after the admission guard, which may have changed what was checked before it.
        bool commit() { return verified() && admitted && wendl::askBitchatGuard(*admitted) && verified(); }
    };
    auto hold = std::make_shared<Hold>();
    hold->ingress = keep;
    hold->scope = event.scope;
    hold->photoPermission = photoPermission_;
    // These are references into the shared Hold, so a later assignment in persist() is seen at
    // once by guards already handed out.
    bool &photo = hold->photo;
    BitchatPublicKeyReadPtr &keyRead = hold->keyRead;
    std::optional<BitchatGuard> &admitted = hold->admitted;
    std::shared_ptr<PreparedBitchatFile> prepared;
    // Runs on every way out, including exceptions, so neither a prepared file nor a key read stays
    // in use after the event is finished.
    struct Cleanup {
        std::shared_ptr<Hold> hold;
        std::shared_ptr<PreparedBitchatFile> &prepared;
        ~Cleanup()
        {
            if (prepared) {
                prepared->retire();
            }
            if (hold->keyRead) {
                hold->keyRead->retire();
            }
        }
    } cleanup{hold, prepared};

    const auto verified = [hold] { return hold->verified(); };
    const std::function<bool()> commit = [hold] { return hold->commit(); };
    const BitchatHistoryStore::Purpose commitPurpose = commit;
    // Reports the reason for files only; a text or announcement refused through here ends in false
    // with no diagnostic.
    const auto refuse = [&](BitchatIngressRejection reason) {
        if (isFile) {
            reject(reason);
        }
        return false;
    };

    if (!verified()) {
        eventRetired();
    }
    // Duplicates are dropped before any key read, admission or media work. cache_ covers every
    // kind of event, while the cache passed in through parts_ is asked only for messages and
    // files.
    if (cache_->seen(event)) {
        co_return false;
    }
    if (post && parts_.cache->seen(event)) {
        co_return false;
    }
    if (!verified()) {
        eventRetired();
    }
    if (event.kind == BitchatPublicKind::message && (!event.text || event.text->isEmpty())) {
        co_return false;
    }
    if (isFile) {
        if (!event.filePacket) {
            co_return false;
        }
        const wendl::BitchatFilePacket &packet = *event.filePacket;
        if (parts_.diagnostics && current()) {
            parts_.diagnostics->file();
        }
        // The declared type picks the path: "IMAGE/PNG" is lowered to "image/png" and is a photo.
        // A missing type becomes an empty string, takes the audio path and is refused there as
        // mediaMime if its length matches.
        photo = packet.mimeType().value_or(QString()).toLower().startsWith(QStringLiteral("image/"));
        if (photo) {
            // Asked directly so that a missing permission is reported as imagePurpose. Left to
            // verified(), which now includes it, it would end as a retired event.
            if (!photoPermission_->current()) {
                co_return refuse(BitchatIngressRejection::imagePurpose);
            }
            try {
                wendl::BitchatImageClip::inspectFile(packet);
            } catch (const wendl::FormatError &) {
                co_return refuse(BitchatIngressRejection::imageContainer);
            }
        } else {
            // A packet giving size 500 with 480 bytes of content is refused here, before its type
            // or container is looked at.
            if (packet.size() != packet.content().size()) {
                co_return refuse(BitchatIngressRejection::mediaLength);
            }
            const QString mime = packet.mimeType().value_or(QString()).toLower();
            if (mime != QStringLiteral("audio/mp4") && mime != QStringLiteral("audio/m4a") &&
                mime != QStringLiteral("audio/aac")) {
                co_return refuse(BitchatIngressRejection::mediaMime);
            }
            try {
                wendl::BitchatVoiceClip::inspectFile(packet);
            } catch (const wendl::FormatError &) {
                co_return refuse(BitchatIngressRejection::aacContainer);
            }
        }
        if (!verified()) {
            eventRetired();
        }
    }

    QByteArray noiseKey;
    // An announcement brings its own noise key, so no lookup is made. Other kinds need keys
    // already known for the sender, and without them the event is dropped.
    if (event.kind == BitchatPublicKind::announce) {
        if (!event.announcement) {
            co_return false;
        }
        noiseKey = event.announcement->noisePublicKey();
    } else {
        keyRead = co_await keys(event.frame.sender().toByteArray());
        if (!verified()) {
            eventRetired();
        }
        if (!keyRead->keys()) {
            co_return false;
        }
        noiseKey = keyRead->keys()->noiseKey();
    }
    // SHA-256 gives 32 bytes, so this is 64 lowercase hex characters. The admission and the peer's
    // history row both use this value.
    const QString fingerprint =
        QString::fromLatin1(QCryptographicHash::hash(noiseKey, QCryptographicHash::Sha256).toHex());

    admitted = co_await parts_.admission(event, fingerprint);
    if (!verified()) {
        eventRetired();
    }
    if (!admitted) {
        co_return refuse(BitchatIngressRejection::policyOrQuota);
    }
    // Nothing has been written yet, so an admission lost at this point ends quietly in false. From
    // the history read onward the same loss throws.
    if (!commit()) {
        co_return false;
    }

    BitchatHistoryStore &history = *parts_.history;
    std::optional<BitchatHistoryRow> row;
    try {
        row = co_await history.peer(fingerprint, commitPurpose);
    } catch (...) {
        if (isFile) {
            reject(BitchatIngressRejection::history);
        }
        throw;
    }
    if (!commit()) {
        admissionRetired();
    }
    // Checked before the switch, so a blocked peer's announcement does not update its saved
    // nickname either.
    if (blockedRow(row)) {
        co_return refuse(BitchatIngressRejection::policyOrQuota);
    }

    const QString author = BitchatPublicRoom::hex(event.frame.sender());
    const QString messageId = wendl::BitchatPublicCache::identity(event);
    bool stored = false;
    switch (event.kind) {
    case BitchatPublicKind::announce:
        co_await history.savePeer(event.announcement->nickname(), fingerprint, commitPurpose);
        stored = true;
        break;
    case BitchatPublicKind::message:
        stored = co_await history.recordPublic(author, *event.text, messageId, nicknameOf(row), commitPurpose);
        break;
    case BitchatPublicKind::file: {
        const wendl::BitchatFilePacket &packet = *event.filePacket;
        // The peer's name is display text only: the file lives in memory and is never named on disk.
        const QString name = packet.fileName().value_or(QString()).isEmpty()
                                 ? (photo ? QStringLiteral("image.jpg") : QStringLiteral("voice.m4a"))
                                 : *packet.fileName();
        const auto source = std::make_shared<const NamedMemoryFile>(packet.content().toByteArray(), name);
        // An error of the row's write is the history's: reported before it passes on.
        const auto recorded = [this](wendl::Future<bool> write) -> QCoro::Task<bool> {
            // The lambda is a local of persist(), whose frame waits for this coroutine, so the
            // captured `this` stays valid across the await.
            try {
                co_return co_await write;
            } catch (...) {
                reject(BitchatIngressRejection::history);
                throw;
            }
        };
        if (photo) {
            std::shared_ptr<PreparedBitchatImage> image;
            try {
                if (!parts_.imageService) {
                    // A missing image service is thrown as a preparation failure so that it takes
                    // the same path as a photo that could not be prepared.
                    throw ImagePreparationException();
                }
                image = co_await PreparedBitchatImage::prepare(commit, name, *parts_.imageService, source);
            } catch (const ImagePreparationException &) {
                // While the event still holds, the failure lies with the photo and is reported as
                // a refusal. If it no longer holds, the preparation may have failed for that
                // reason, so the event counts as retired.
                if (verified()) {
                    co_return refuse(BitchatIngressRejection::imagePreparation);
                }
                eventRetired();
            }
            // Handed to the cleanup before the next check, so the photo is retired even if that
            // check throws.
            prepared = image;
            if (!commit()) {
                wendl::raise<wendl::StateError>("Original public image retired");
            }
            stored = co_await recorded(
                history.recordPublicImage(author, messageId, image, nicknameOf(row), commitPurpose, true));
        } else {
            std::shared_ptr<PreparedBitchatVoice> voice;
            try {
                if (!parts_.voiceService) {
                    throw AudioPreparationException();
                }
                voice = co_await PreparedBitchatVoice::prepare(commit, name, *parts_.voiceService, source);
            } catch (const AudioPreparationException &) {
                if (verified()) {
                    co_return refuse(BitchatIngressRejection::audioPreparation);
                }
                eventRetired();
            }
            prepared = voice;
            if (!commit()) {
                wendl::raise<wendl::StateError>("Original public voice retired");
            }
            stored = co_await recorded(
                history.recordPublicVoice(author, messageId, voice, nicknameOf(row), commitPurpose, true));
        }
        break;
    }
    case BitchatPublicKind::leave:
        // A leave passes the same key and admission checks but writes no row. It is still
        // remembered below, and the result is false.
        stored = false;
        break;
    }

    // The row may already be written when this throws. The event is then remembered in neither
    // cache by this call.
    if (!commit()) {
        admissionRetired();
    }
    // Remembering comes after the write, so an event whose write failed is not marked as seen and
    // a later copy can still be taken.
    if (post) {
        parts_.cache->remember(event);
        if (!commit()) {
            admissionRetired();
        }
    }
    const bool taken = cache_->remember(event);
    check();
    // The result can be false even though a row was stored, if the cache did not take the event or
    // if the admission or photo permission ended in the meantime.
    if (!taken || !wendl::askBitchatGuard(*admitted) || (photo && !photoPermission_->current())) {
        co_return false;
    }
    if (isFile && stored && parts_.diagnostics) {
        parts_.diagnostics->accepted();
    }
    co_return stored;
}

QStringList BitchatPublicIngress::retainedHintAuthors()
{
    if (!cache_ || !current()) {
        return {};
    }
    return cache_->retainedHintAuthors();
}

void BitchatPublicIngress::retire()
{
    if (retired_) {
        return;
    }
    // Set before the cache and channel are told, so a call back into retire() from either returns
    // at once.
    retired_ = true;
    if (cache_) {
        cache_->retire();
    }
    if (channel_) {
        // Only starts the channel's closing. The future is kept so that closeNow() can wait for
        // it, even if a failed guard caused the retirement long before close().
        channelClosing_ = channel_->close();
    }
}

wendl::Future<void> BitchatPublicIngress::close()
{
    // Later calls share the first call's future. Retiring first makes receive() refuse new frames,
    // so no more work is added while closing waits.
    if (!closing_) {
        retire();
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<void> BitchatPublicIngress::closeNow()
{
    auto keep = shared_from_this();
    std::exception_ptr first;
    while (!inFlight_.empty()) {
        const wendl::Future<bool> each = inFlight_.begin()->second;
        try {
            co_await each;
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
        inFlight_.erase(inFlight_.begin()->first);
    }
    if (channelClosing_) {
        try {
            co_await *channelClosing_;
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    // Only the first error caught reaches the callers of close(); a later one is dropped.
    if (first) {
        std::rethrow_exception(first);
    }
}

} // namespace wendloper
