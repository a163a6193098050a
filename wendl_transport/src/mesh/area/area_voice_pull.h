#pragma once

#include "core/timestamp.h"
#include "files/file_chunk_inventory.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_control.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendl {

class AreaVoicePull;

// One received block that its pull proved against the post's descriptor. The store writes it only
// while `current()` holds: the pull is active, still in the same query and the block is still
// being stored.
struct AreaVoiceBlockProof {
    std::weak_ptr<AreaVoicePull> pull;
    std::shared_ptr<const int> generation;
    qint64 offset = 0;
    QByteArray data;

    bool current() const;
};

// The downloader's side of the query, offer, request and block exchange with one holder at a
// time. It decides which blocks to ask for (at most eight outstanding), accepts only answers to
// its current query and proves every block. It sends nothing itself: it hands back the control to
// send. Held by a shared pointer, so that its proofs can tell whether it still owns them.
class AreaVoicePull : public std::enable_shared_from_this<AreaVoicePull> {
public:
    static constexpr int maxOutstanding = AreaVoiceControl::maxRequestBlocks;

    // StateError "Unbound public voice inventory" when `inventory` does not describe this clip;
    // FormatError "Invalid inventory ID" when `postId` is not a token.
    AreaVoicePull(std::function<bool()> wanted, Timestamp deadline, AreaVoiceDescriptor descriptor,
                  FileChunkInventory inventory, std::function<Timestamp()> now, QString postId);

    // True while open, before the deadline and wanted; closes the pull the first time it is not.
    bool active();
    void close();

    // Starts a new exchange with `peerId`; every proof and answer of the previous one lapses.
    // StateError "Public voice download unavailable" when inactive or without a peer,
    // "Unbound public voice inventory" for an inventory of another clip.
    AreaVoiceControl query(const QString &peerId, const QString &nonce, const FileChunkInventory &inventory);
    // The request that answers the current query's offer, if any.
    std::optional<AreaVoiceControl> offer(const QString &peerId, const AreaVoiceControl &control);
    std::optional<AreaVoiceControl> nextRequest();
    // A proof for a requested block; FormatError "Public voice block integrity failed" for bytes
    // that do not match the descriptor.
    std::optional<AreaVoiceBlockProof> block(const QString &peerId, const AreaVoiceControl &control);
    // Takes the inventory the store answered after storing the proof's block. False for a proof
    // this pull no longer owns; StateError "Public voice bytes are not durable" when the inventory
    // does not hold the block.
    bool committed(const AreaVoiceBlockProof &proof, const FileChunkInventory &inventory);
    // The proof's block was not stored: a new copy of it is accepted again.
    void failed(const AreaVoiceBlockProof &proof);

    bool owns(const AreaVoiceBlockProof &proof);

    const QString &postId() const { return postId_; }
    const FileChunkInventory &inventory() const { return inventory_; }
    const std::set<qint64> &requested() const { return requested_; }
    const std::set<qint64> &inFlight() const { return inFlight_; }
    bool closed() const { return closed_; }

private:
    bool bound(const FileChunkInventory &inventory) const;
    void requireBound(const FileChunkInventory &inventory) const;
    bool answers(const QString &peerId, const AreaVoiceControl &control);

    QString postId_;
    AreaVoiceDescriptor descriptor_;
    Timestamp deadline_;
    std::function<Timestamp()> now_;
    std::function<bool()> wanted_;
    FileChunkInventory inventory_;
    std::optional<FileChunkInventory> offer_;
    std::optional<QString> peerId_;
    std::optional<QString> nonce_;
    std::shared_ptr<const int> generation_;
    std::set<qint64> requested_;
    std::set<qint64> inFlight_;
    bool closed_ = false;
};

} // namespace wendl
