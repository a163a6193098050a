/*
 * Remembers recent public frames by hash and, for each announced author, the keys of the latest
 * announcement. Public operations go through _run(), which asks the guard, takes the time, drops
 * expired entries, performs the action and asks the guard again before giving out the answer.
 * Entries are shared between entries_, authors_ and order_, which runs from oldest to newest. A
 * failed guard, a clock that throws or runs backwards, or a nested step retires the cache for
 * good. Key reads given out by lookup() hold weak references and check back with the cache when
 * asked.
 */
#include "bitchat/bitchat_public_cache.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"

namespace wendl {

namespace {

constexpr int messageType = 2;
constexpr int fileType = 34;

} // namespace

BitchatPublicCache::BitchatPublicCache(Key, ProtocolNow clock, BitchatGuard guard)
    : guard_(std::move(guard)), clock_(std::move(clock))
{
}

std::shared_ptr<BitchatPublicCache> BitchatPublicCache::create(ProtocolNow clock, BitchatGuard guard)
{
    return std::make_shared<BitchatPublicCache>(Key{}, std::move(clock), std::move(guard));
}

// Frames that differ only outside the signature preimage count as the same one.
QString BitchatPublicCache::identityOf(const BitchatFrame &frame)
{
    return hexEncode(crypto::sha256(frame.signaturePreimage()));
}

// Returns fallback whenever the step cannot start or the guard fails by its end.
template<typename T>
T BitchatPublicCache::_run(T fallback, const std::function<T(Timestamp)> &action)
{
    if (retired_) {
        return fallback;
    }
    if (running_) {
        // A guard or scope called back into the cache mid-step.
        retire();
        return fallback;
    }
    running_ = true;
    // Clears the step marks on each way out, exceptions included; a leftover running_ would make
    // the next call look nested and retire the cache.
    struct Marks {
        BitchatPublicCache *cache;
        ~Marks()
        {
            cache->stepTime_.reset();
            cache->running_ = false;
        }
    } marks{this};
    const std::optional<Timestamp> at = _observe();
    if (!at) {
        return fallback;
    }
    T answer = action(*at);
    // The action may have run outside code, so an answer found under a guard that has since failed
    // is withheld.
    if (!_owner()) {
        return fallback;
    }
    return answer;
}

bool BitchatPublicCache::_owner()
{
    if (retired_) {
        return false;
    }
    if (ownerCheck_) {
        retire();
        return false;
    }
    ownerCheck_ = true;
    bool holds = false;
    try {
        // An empty or throwing guard counts as a false one.
        holds = guard_ && guard_();
    } catch (...) {
        holds = false;
    }
    ownerCheck_ = false;
    if (!holds || retired_) {
        retire();
        return false;
    }
    return true;
}

std::optional<Timestamp> BitchatPublicCache::_observe()
{
    if (!_owner()) {
        return std::nullopt;
    }
    Timestamp at;
    try {
        at = clock_();
    } catch (...) {
        retire();
        return std::nullopt;
    }
    // The clock is outside code as well, so the guard is asked again after it.
    if (!_owner()) {
        retire();
        return std::nullopt;
    }
    // Pruning relies on order_ being sorted by time, which a clock running backwards would break.
    // An equal time is allowed.
    if (lastObserved_ && at < *lastObserved_) {
        retire();
        return std::nullopt;
    }
    stepTime_ = at;
    lastObserved_ = at;
    _prune(at);
    if (retired_) {
        return std::nullopt;
    }
    return at;
}

void BitchatPublicCache::_prune(Timestamp at)
{
    const Timestamp oldest = at.plusMicros(-lifetimeMicros);
    // Stops at the first entry young enough, since those behind it are no older. An entry exactly
    // lifetimeMicros old stays; one microsecond more and it goes.
    while (!order_.empty() && order_.front()->time < oldest) {
        _removeOldest();
    }
}

void BitchatPublicCache::_dropAuthor(const QString &author)
{
    // One token covers the whole author map, so any change to it ends outstanding "no key" reads,
    // including those for other peers.
    absence_ = newBitchatToken();
    authors_.remove(author);
    authorOrder_.removeOne(author);
}

void BitchatPublicCache::_removeOldest()
{
    EntryPtr entry = order_.front();
    order_.pop_front();
    entry->retired = true;
    // The author may have announced again since. Removing the first of two announcements then
    // leaves the keys of the second in place.
    if (authors_.value(entry->author) == entry) {
        _dropAuthor(entry->author);
    }
    entries_.remove(entry->identity);
}

void BitchatPublicCache::_insert(EntryPtr entry)
{
    // Must come before the move below, which empties entry.
    entries_.insert(entry->identity, entry);
    order_.push_back(std::move(entry));
    if (qsizetype(order_.size()) > maxEntries) {
        // Going over maxEntries cuts the queue back to trimmedEntries, oldest first.
        while (qsizetype(order_.size()) > trimmedEntries) {
            _removeOldest();
        }
    }
}

bool BitchatPublicCache::_entryCurrent(const EntryPtr &entry)
{
    const std::function<bool(Timestamp)> check = [this, entry](Timestamp at) {
        return !entry->retired && entries_.value(entry->identity) == entry && authors_.value(entry->author) == entry
               && !(entry->time < at.plusMicros(-lifetimeMicros)) && _owner();
    };
    // Inside a running step, calling _run() would count as nested and retire the cache, so the
    // step's own time is used. Before that time has been taken the answer is false.
    if (running_) {
        return stepTime_ && check(*stepTime_);
    }
    return _run<bool>(false, check);
}

bool BitchatPublicCache::_absenceCurrent(const BitchatToken &token)
{
    const std::function<bool(Timestamp)> check = [this, token](Timestamp) { return token == absence_ && _owner(); };
    if (running_) {
        return stepTime_ && check(*stepTime_);
    }
    return _run<bool>(false, check);
}

bool BitchatPublicCache::maintain()
{
    // The action is empty: the work is the pruning and the guard checks of _run() itself, and true
    // means the cache is still usable.
    return _run<bool>(false, [](Timestamp) { return true; });
}

BitchatPublicKeyReadPtr BitchatPublicCache::lookup(QByteArrayView peerId)
{
    if (peerId.size() != BitchatPersonaSnapshot::peerIdLength) {
        raise<FormatError>("Invalid original Bitchat public peer ID");
    }
    const QString author = hexEncode(peerId);
    const std::weak_ptr<BitchatPublicCache> weak = weak_from_this();
    auto fallback = std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return false; });
    return _run<BitchatPublicKeyReadPtr>(fallback, [&](Timestamp) -> BitchatPublicKeyReadPtr {
        if (EntryPtr entry = authors_.value(author)) {
            const std::weak_ptr<Entry> weakEntry = entry;
            const BitchatGuard guard = [weak, weakEntry] {
                auto self = weak.lock();
                auto held = weakEntry.lock();
                return self && held && self->_entryCurrent(held);
            };
            // Both keys are present, since authors_ takes entries only from the announcement
            // branch of remember(), which sets both.
            auto keys = std::make_shared<BitchatPublicKeys>(guard, *entry->noiseKey, *entry->signingKey);
            return std::make_shared<BitchatPublicKeyRead>(std::move(keys), guard);
        }
        // Absence is tied to the token, so this read ends as soon as the author map changes.
        const BitchatToken token = absence_;
        return std::make_shared<BitchatPublicKeyRead>(nullptr, [weak, token] {
            auto self = weak.lock();
            return self && self->_absenceCurrent(token);
        });
    });
}

bool BitchatPublicCache::remember(const BitchatPublicEvent &event)
{
    return _run<bool>(false, [&](Timestamp) {
        if (!event.scope->current()) {
            return false;
        }
        const QString id = identityOf(event.frame);
        const QString author = hexEncode(event.frame.sender());
        // Observes again after the scope was asked, so the entry gets a fresh time and the
        // duplicate test sees a pruned cache. The scope is then asked once more.
        const std::optional<Timestamp> at = _observe();
        if (!at || !event.scope->current() || entries_.contains(id)) {
            return false;
        }
        auto entry = std::make_shared<Entry>(Entry{id, author, *at, std::nullopt, std::nullopt});
        if (event.kind == BitchatPublicKind::announce && event.announcement) {
            entry->noiseKey = event.announcement->noisePublicKey();
            entry->signingKey = event.announcement->signingPublicKey();
            absence_ = newBitchatToken();
            // A repeated announcement keeps its author's place in the list. Replacing the map
            // entry below ends reads of the older keys.
            if (!authors_.contains(author)) {
                authorOrder_.append(author);
            }
            authors_.insert(author, entry);
        } else if (event.kind == BitchatPublicKind::leave && authors_.contains(author)) {
            _dropAuthor(author);
        }
        // Events without keys are stored too, so a repeat of any remembered frame is recognised.
        _insert(std::move(entry));
        return true;
    });
}

bool BitchatPublicCache::rememberSent(const BitchatPreparedPublic &prepared)
{
    return _run<bool>(false, [&](Timestamp at) {
        if (!prepared.scope->current()) {
            return false;
        }
        const int type = prepared.frame.type();
        if (type != messageType && type != fileType) {
            return false;
        }
        const QString id = identityOf(prepared.frame);
        // Asking the scope may have retired the cache, and an insert would then refill cleared
        // containers.
        if (!prepared.scope->current() || retired_ || entries_.contains(id)) {
            return false;
        }
        // Carries no keys and leaves authors_ untouched; it just makes seen() recognise the frame
        // if it comes back.
        _insert(std::make_shared<Entry>(
            Entry{id, hexEncode(prepared.frame.sender()), at, std::nullopt, std::nullopt}));
        return true;
    });
}

bool BitchatPublicCache::seen(const BitchatPublicEvent &event)
{
    return _run<bool>(false, [&](Timestamp) {
        return event.scope->current() && entries_.contains(identityOf(event.frame)) && event.scope->current();
    });
}

QStringList BitchatPublicCache::retainedHintAuthors()
{
    // Ordered by first announcement; an author dropped and announced again moves to the end.
    return _run<QStringList>({}, [this](Timestamp) { return authorOrder_; });
}

void BitchatPublicCache::retire()
{
    if (retired_) {
        return;
    }
    retired_ = true;
    absence_ = newBitchatToken();
    // Entries are flagged before the containers let go of them, so a pointer still held elsewhere
    // also reads as retired.
    for (const EntryPtr &entry : order_) {
        entry->retired = true;
    }
    authors_.clear();
    authorOrder_.clear();
    entries_.clear();
    order_.clear();
}

} // namespace wendl
