/*
 * Keeps signed receipts in the record store until they are sent, expire or are no longer wanted.
 * Enqueued receipts pass through a serial write chain, and each is stored under its author and
 * message in one transaction that also applies the queue limits. A flush lists the stored records
 * and runs at most one pump per author, which sends that author's receipts one at a time and
 * removes each after its send. Changes to a stored record go through the same chain and apply only
 * while the record still holds the text the pump read. Closing fails a shared future that sends
 * race against, then waits for writes and pumps.
 */
#include "service/messaging/receipt_outbox.h"

#include "core/errors.h"
#include "core/json.h"

#include <set>
#include <vector>

namespace wendloper {

namespace {

// Length is counted in UTF-16 units, so an id of 128 units passes and one of 129 fails.
bool validId(const QString &id)
{
    return !id.isEmpty() && id.size() <= ReceiptOutbox::kMaxIdLength;
}

} // namespace

ReceiptOutbox::ReceiptOutbox(FeatureStore store, wendl::ProtocolNow now, Wanted isWanted, CanSend canSend, Send send)
    : store_(std::move(store)), now_(std::move(now)), isWanted_(std::move(isWanted)), canSend_(std::move(canSend)),
      send_(std::move(send))
{
}

ReceiptOutbox::Saved ReceiptOutbox::decode(const QString &data)
{
    // Faults in parsing or in building the receipt end in the same FormatError as a failed check,
    // so tryDecode has one type to catch.
    try {
        const wendl::Json json = wendl::json::parse(data);
        const wendl::Json *created = wendl::json::field(json, "created");
        const wendl::Json *ack = wendl::json::field(json, "ack");
        if (created && created->is_string() && ack && ack->is_object()) {
            std::optional<wendl::Timestamp> time = wendl::Timestamp::parseIso(wendl::json::toQString(*created));
            AckMessage receipt = AckMessage::fromJson(*ack);
            // The signature is verified again on loading, so a record whose signed content was
            // altered in the store counts as invalid and is never sent.
            if (time && receipt.verifySignature() && validId(receipt.originalMessageId)
                && validId(receipt.toDeviceId) && validId(receipt.fromDeviceId)) {
                return Saved{*time, std::move(receipt)};
            }
        }
    } catch (const wendl::WendlError &) {
    }
    wendl::raise<wendl::FormatError>("Invalid saved receipt");
}

std::optional<ReceiptOutbox::Saved> ReceiptOutbox::tryDecode(const QString &data)
{
    try {
        return decode(data);
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
}

std::optional<ReceiptOutbox::Saved> ReceiptOutbox::decodeCached(const QString &id, const QString &data)
{
    // Every enqueue and pump pass lists the queue again: each record text is decoded once.
    auto found = decoded_.find(id);
    // The text must match as well as the id: a replaced or restamped record keeps its id but must
    // be decoded afresh. A failed decode is remembered too.
    if (found != decoded_.end() && found->second.first == data) {
        return found->second.second;
    }
    // The cache is emptied whole at 2,000 entries. This loses nothing but decoding time, since the
    // store holds the records.
    if (decoded_.size() >= std::size_t(2 * kTotalLimit)) {
        decoded_.clear();
    }
    std::optional<Saved> saved = tryDecode(data);
    decoded_.insert_or_assign(id, std::make_pair(data, saved));
    return saved;
}

QString ReceiptOutbox::encode(wendl::Timestamp created, const AckMessage &ack)
{
    wendl::Json json = wendl::Json::object();
    json["created"] = wendl::json::fromString(created.toIsoUtc());
    json["ack"] = ack.toJson();
    return wendl::json::writeString(json);
}

QCoro::Task<> ReceiptOutbox::enqueue(AckMessage ack)
{
    auto writing = write<void>([this, ack]() { return enqueueNow(ack, true); });
    co_await std::move(writing);
}

QCoro::Task<> ReceiptOutbox::enqueueWanted(AckMessage ack)
{
    auto writing = write<void>([this, ack]() { return enqueueNow(ack, false); });
    co_await std::move(writing);
}

QCoro::Task<bool> ReceiptOutbox::queued(QString peerId, QString uniqueId)
{
    // The key must be built exactly as recordId builds it: author, colon, message id.
    std::optional<QString> record = co_await store_.read(kNamespace, peerId + QLatin1Char(':') + uniqueId);
    co_return record.has_value();
}

QCoro::Task<> ReceiptOutbox::enqueueNow(AckMessage ack, bool askWanted)
{
    // Checked when the step's turn in the chain comes, so a receipt enqueued before close but
    // reached after it is dropped without an error.
    if (closed_) {
        co_return;
    }
    if (askWanted) {
        auto wanted = isWanted_(ack);
        // The owner's answer may take a while and close may run meanwhile, hence the second look
        // at closed_.
        if (!co_await std::move(wanted) || closed_) {
            co_return;
        }
    }
    const QString id = recordId(ack);
    const QString data = encode(now_(), ack);
    // The look at what is queued and the write share one transaction.
    FeatureStore::Step step = [&](DatabaseTransaction &transaction, std::int64_t updated) {
        std::optional<QString> existing = FeatureStore::read(transaction, kNamespace, id);
        QStringList evictions;
        if (existing) {
            if (std::optional<Saved> saved = tryDecode(*existing)) {
                // A queued read receipt outranks whatever comes later, and a repeat of the same
                // kind keeps its first creation time. Otherwise the new receipt takes over the
                // record and its age starts again. An existing record that can't be decoded is
                // overwritten.
                if (saved->ack.ackType == AckType::read || saved->ack.ackType == ack.ackType) {
                    return;
                }
            }
        } else if (FeatureStore::count(transaction, kNamespace, ack.toDeviceId + QLatin1Char(':')) >= kPeerLimit
                   || FeatureStore::count(transaction, kNamespace) >= kTotalLimit) {
            // Near a limit the records are read to find what to evict; below both nothing is.
            std::vector<FeatureRecord> records = FeatureStore::list(transaction, kNamespace);
            // Records come oldest first, so the first match is the one to give way. With 100 valid
            // receipts for the peer, that one is evicted and the new one brings the number back to
            // 100.
            std::optional<QString> peerOldest;
            int forPeer = 0;
            const QString prefix = ack.toDeviceId + QLatin1Char(':');
            for (const FeatureRecord &record : records) {
                // Only this outbox writes the namespace, so a peer's records carry its prefix.
                if (!record.id.startsWith(prefix)) {
                    continue;
                }
                std::optional<Saved> saved = decodeCached(record.id, record.data);
                // The prefix alone is not proof: "a:" also starts the records of a peer named
                // "a:b". Undecodable records are not counted towards the peer's limit here.
                if (saved && saved->ack.toDeviceId == ack.toDeviceId) {
                    if (!peerOldest) {
                        peerOldest = record.id;
                    }
                    ++forPeer;
                }
            }
            if (forPeer >= kPeerLimit) {
                evictions.append(*peerOldest);
            } else if (records.size() >= std::size_t(kTotalLimit)) {
                // Reached only when the peer is below its own limit. The oldest record of the
                // whole queue goes, whichever peer it belongs to.
                evictions.append(records.front().id);
            }
        }
        FeatureStore::Records written;
        written.insert({id, data});
        FeatureStore::write(transaction, kNamespace, written, evictions, updated);
    };
    // The step refers to this coroutine's locals, so the transaction must be awaited before they
    // go out of scope.
    auto committing = store_.transact(step);
    co_await std::move(committing);
}

QCoro::Task<> ReceiptOutbox::flush()
{
    if (closed_) {
        co_return;
    }
    // Writes already in the chain settle first, even if they fail, so that the listing includes
    // receipts enqueued just before the flush.
    const wendl::Future<void> written = chain_.idle();
    co_await written.settled();
    std::vector<FeatureRecord> records = co_await store_.list(kNamespace);
    std::vector<QString> peers;
    std::set<QString> seen;
    for (const FeatureRecord &record : records) {
        if (std::optional<Saved> saved = decodeCached(record.id, record.data)) {
            if (seen.insert(saved->ack.toDeviceId).second) {
                peers.push_back(saved->ack.toDeviceId);
            }
        } else {
            // An unreadable record could never be sent and would only take up room. A store error
            // here ends the flush before a pump is started.
            auto removal = write<bool>([this, id = record.id, data = record.data]() {
                return changeRevision(id, data, std::nullopt);
            });
            co_await std::move(removal);
        }
    }
    std::vector<wendl::Future<void>> running;
    for (const QString &peer : peers) {
        auto found = pumps_->find(peer);
        // A pump still running is joined instead of doubled; two pumps for one peer could send the
        // same receipt twice.
        if (found != pumps_->end() && !found->second.second.isReady()) {
            running.push_back(found->second.second);
            continue;
        }
        const std::uint64_t generation = ++pumpGeneration_;
        wendl::Future<void> started = wendl::share(pump(peer));
        pumps_->insert_or_assign(peer, std::make_pair(generation, started));
        // The callback may outlive the outbox, so it holds the map weakly. The generation stops an
        // ended pump from erasing the entry of a newer one for the same peer.
        started.onSettled([pumps = std::weak_ptr<Pumps>(pumps_), peer, generation]() {
            auto live = pumps.lock();
            if (!live) {
                return;
            }
            auto entry = live->find(peer);
            if (entry != live->end() && entry->second.first == generation) {
                live->erase(entry);
            }
        });
        running.push_back(started);
    }
    // Every pump is waited for before the first error is raised, so one peer's failure doesn't cut
    // off the others.
    std::exception_ptr first;
    for (const wendl::Future<void> &pending : running) {
        co_await pending.settled();
        if (pending.hasError() && !first) {
            first = pending.error();
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

QCoro::Task<bool> ReceiptOutbox::changeRevision(QString id, QString data, std::optional<QString> replacement)
{
    if (!replacement) {
        auto removing = store_.removeIfHolding(kNamespace, id, data);
        const bool removed = co_await std::move(removing);
        if (removed) {
            // Dropped only on a real removal; after a mismatch the record lives on with other
            // text.
            decoded_.erase(id);
        }
        co_return removed;
    }
    // The read and the put are separate store calls, so this must run inside the write chain,
    // where no other write of this outbox can come between them.
    std::optional<QString> current = co_await store_.read(kNamespace, id);
    if (current != data) {
        co_return false;
    }
    co_await store_.put(kNamespace, id, *replacement);
    co_return true;
}

QCoro::Task<bool> ReceiptOutbox::sendOne(AckMessage ack)
{
    wendl::Future<void> sending = wendl::share(send_(std::move(ack)));
    // Whichever ends first decides: a failure of closing_ frees the pump from a send that is still
    // hanging.
    wendl::Future<void> outcome = wendl::race<void>({sending, closing_.future()});
    co_await outcome.settled();
    co_return !closed_ && !outcome.hasError();
}

QCoro::Task<> ReceiptOutbox::pump(QString peerId)
{
    // Passes repeat until one handles nothing for this peer, which also picks up receipts stored
    // during the previous pass.
    bool removed = true;
    while (!closed_ && removed) {
        removed = false;
        std::vector<FeatureRecord> records = co_await store_.list(kNamespace);
        for (const FeatureRecord &record : records) {
            if (closed_) {
                co_return;
            }
            std::optional<Saved> saved = decodeCached(record.id, record.data);
            if (!saved || saved->ack.toDeviceId != peerId) {
                continue;
            }
            QString data = record.data;
            wendl::Timestamp now = now_();
            // Without the new stamp, a receipt dated one hour ahead could wait 25 hours instead of
            // 24.
            if (saved->created > now) {
                // Dated after the clock (the wall clock was set back): it counts from now.
                QString restamped = encode(now, saved->ack);
                auto restamping = write<bool>([this, id = record.id, data, restamped]() {
                    return changeRevision(id, data, restamped);
                });
                const bool kept = co_await std::move(restamping);
                if (!kept) {
                    // The record changed or vanished since the listing; another pass reads its
                    // current state.
                    removed = true;
                    continue;
                }
                // Later removals compare against the stored text, so the local copy must follow
                // the restamp.
                data = restamped;
                saved->created = now;
            }
            // A receipt aged exactly 86,400 seconds has expired, and the owner is not asked about
            // it.
            bool keep = now.micros() - saved->created.micros() < kMaxAge.count();
            if (keep) {
                auto wanted = isWanted_(saved->ack);
                keep = co_await std::move(wanted);
            }
            if (keep) {
                // Asked before each send because the route may go while earlier receipts are sent.
                // What remains waits for a later flush.
                if (!canSend_(peerId)) {
                    co_return;
                }
                bool sent = false;
                try {
                    sent = co_await sendOne(saved->ack);
                    if (sent) {
                        // Removal follows the send, so an interruption between them repeats the
                        // receipt instead of losing it. If a read receipt replaced this one during
                        // the send, the text differs, the record stays, and the next pass sends
                        // it.
                        auto removal = write<bool>([this, id = record.id, data]() {
                            return changeRevision(id, data, std::nullopt);
                        });
                        co_await std::move(removal);
                    }
                } catch (...) {
                    co_return;
                }
                if (!sent || closed_) {
                    co_return;
                }
            } else {
                auto removal = write<bool>([this, id = record.id, data]() {
                    return changeRevision(id, data, std::nullopt);
                });
                co_await std::move(removal);
            }
            removed = true;
        }
    }
}

QCoro::Task<> ReceiptOutbox::close()
{
    if (closed_) {
        co_return;
    }
    // Set before closing_ fails, because the sends this wakes read the flag to decide that their
    // receipts stay queued.
    closed_ = true;
    closing_.fail(wendl::StateError(QStringLiteral("Receipt outbox closed")));
    const wendl::Future<void> written = chain_.idle();
    co_await written.settled();
    // The futures are copied first, since ending pumps erase their own entries from the map during
    // the waits below.
    std::vector<wendl::Future<void>> running;
    for (const auto &[peer, entry] : *pumps_) {
        running.push_back(entry.second);
    }
    for (const wendl::Future<void> &pending : running) {
        co_await pending.settled();
    }
}

} // namespace wendloper
