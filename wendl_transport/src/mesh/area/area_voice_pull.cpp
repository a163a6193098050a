/*
 * Tracks which blocks of one clip are missing, asked for and being stored, and turns each accepted
 * answer into the next step. query() opens an exchange and clears both sets, offer() keeps the
 * holder's inventory and picks a first batch, block() marks an offset as in flight, and
 * committed() or failed() takes that mark away. nextRequest() gives a further batch once both sets
 * are empty. An offset in flight also stays in requested_ until it is committed.
 */
#include "mesh/area/area_voice_pull.h"

#include "core/errors.h"

#include <vector>

namespace wendl {

namespace {

// Only checks the post id: any 24-character token serves as the nonce.
const QString kProbeNonce = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA");

} // namespace

bool AreaVoiceBlockProof::current() const
{
    // The proof holds its pull only weakly, so it also lapses when the pull is destroyed.
    std::shared_ptr<AreaVoicePull> owner = pull.lock();
    return owner && owner->owns(*this);
}

AreaVoicePull::AreaVoicePull(std::function<bool()> wanted, Timestamp deadline, AreaVoiceDescriptor descriptor,
                             FileChunkInventory inventory, std::function<Timestamp()> now, QString postId)
    : postId_(std::move(postId)),
      descriptor_(std::move(descriptor)),
      deadline_(deadline),
      now_(std::move(now)),
      wanted_(std::move(wanted)),
      inventory_(std::move(inventory)),
      generation_(std::make_shared<const int>(0))
{
    requireBound(inventory_);
    // The temporary is discarded; building it makes a malformed post id raise here and not at the
    // first query.
    AreaVoiceControl(AreaVoiceAction::query, kProbeNonce, postId_);
}

bool AreaVoicePull::bound(const FileChunkInventory &inventory) const
{
    // Offsets are compared directly between inventories, which only works when size, hash and
    // block size all agree.
    return inventory.fileSize() == descriptor_.fileSize() && inventory.fileHash() == descriptor_.fileHash()
        && inventory.blockBytes() == AreaVoiceDescriptor::blockSize && !inventory.stopped() && !inventory.failed()
        && !inventory.awaitingAcceptance();
}

void AreaVoicePull::requireBound(const FileChunkInventory &inventory) const
{
    if (!bound(inventory)) {
        raise<StateError>("Unbound public voice inventory");
    }
}

bool AreaVoicePull::active()
{
    if (closed_) {
        return false;
    }
    // The deadline itself already counts as past, and an empty wanted_ means the clip stays
    // wanted.
    if (now_() < deadline_ && (!wanted_ || wanted_())) {
        return true;
    }
    close();
    return false;
}

void AreaVoicePull::close()
{
    closed_ = true;
    // Proofs are matched by the address of this object, not by its value, which is 0 each time. A
    // proof keeps its old object alive, so a new one cannot get the same address.
    generation_ = std::make_shared<const int>(0);
    requested_.clear();
    inFlight_.clear();
    offer_.reset();
}

AreaVoiceControl AreaVoicePull::query(const QString &peerId, const QString &nonce, const FileChunkInventory &inventory)
{
    if (!active() || peerId.isEmpty()) {
        raise<StateError>("Public voice download unavailable");
    }
    requireBound(inventory);
    // Built before any exchange state changes, so a nonce that the control refuses leaves the
    // previous exchange as it was.
    AreaVoiceControl control(AreaVoiceAction::query, nonce, postId_);
    peerId_ = peerId;
    nonce_ = nonce;
    generation_ = std::make_shared<const int>(0);
    offer_.reset();
    inventory_ = inventory;
    requested_.clear();
    inFlight_.clear();
    return control;
}

bool AreaVoicePull::answers(const QString &peerId, const AreaVoiceControl &control)
{
    return active() && peerId_ && *peerId_ == peerId && nonce_ && control.nonce() == *nonce_
        && control.postId() == postId_;
}

std::optional<AreaVoiceControl> AreaVoicePull::offer(const QString &peerId, const AreaVoiceControl &control)
{
    if (!answers(peerId, control) || control.action() != AreaVoiceAction::offer || !control.inventory()) {
        return std::nullopt;
    }
    requireBound(*control.inventory());
    // A repeated offer must not replace offer_ while blocks of the first one are outstanding.
    if (!requested_.empty() || !inFlight_.empty()) {
        return std::nullopt;
    }
    offer_ = *control.inventory();
    return nextRequest();
}

std::optional<AreaVoiceControl> AreaVoicePull::nextRequest()
{
    if (!active() || !offer_ || !nonce_ || !requested_.empty() || !inFlight_.empty()) {
        return std::nullopt;
    }
    // With ten missing blocks on offer and a limit of eight, the first call takes eight and the
    // call after their commit takes two.
    std::vector<qint64> offsets;
    for (qint64 offset : inventory_.missingOffsets()) {
        if (offer_->contains(offset)) {
            offsets.push_back(offset);
            if (int(offsets.size()) == maxOutstanding) {
                break;
            }
        }
    }
    if (offsets.empty()) {
        return std::nullopt;
    }
    AreaVoiceControl request = AreaVoiceControl::request(
        *nonce_, postId_, FileChunkInventory::fromOffsets(descriptor_.fileHash(), offsets, descriptor_.fileSize()));
    requested_.insert(offsets.begin(), offsets.end());
    return request;
}

std::optional<AreaVoiceBlockProof> AreaVoicePull::block(const QString &peerId, const AreaVoiceControl &control)
{
    if (!answers(peerId, control) || control.action() != AreaVoiceAction::block || !control.offset()
        || !control.data()) {
        return std::nullopt;
    }
    const qint64 offset = *control.offset();
    if (!requested_.contains(offset) || inFlight_.contains(offset)) {
        return std::nullopt;
    }
    // Tested before the offset is marked, so after bad bytes the block is still requested and a
    // good copy can be accepted.
    if (!descriptor_.matchesBlock(offset, *control.data())) {
        raise<FormatError>("Public voice block integrity failed");
    }
    inFlight_.insert(offset);
    QByteArray copy(control.data()->constData(), control.data()->size());
    return AreaVoiceBlockProof{weak_from_this(), generation_, offset, std::move(copy)};
}

bool AreaVoicePull::owns(const AreaVoiceBlockProof &proof)
{
    return active() && proof.pull.lock().get() == this && proof.generation == generation_
        && inFlight_.contains(proof.offset);
}

bool AreaVoicePull::committed(const AreaVoiceBlockProof &proof, const FileChunkInventory &inventory)
{
    if (!owns(proof)) {
        return false;
    }
    requireBound(inventory);
    const qint64 offset = proof.offset;
    if (offset >= 0 && offset < inventory.fileSize() && offset % inventory.blockBytes() == 0
        && inventory.contains(offset)) {
        inventory_ = inventory;
        inFlight_.erase(offset);
        requested_.erase(offset);
        return true;
    }
    // The offset is still in flight at this point; the caller has to release it with failed().
    raise<StateError>("Public voice bytes are not durable");
}

void AreaVoicePull::failed(const AreaVoiceBlockProof &proof)
{
    if (owns(proof)) {
        // The offset stays in requested_, which is what lets block() take another copy.
        inFlight_.erase(proof.offset);
    }
}

} // namespace wendl
