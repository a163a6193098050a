#pragma once

// What the public room needs of the ingress of one radio attachment: it stores the public frames
// of other senders that the room admits, one at a time.

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/async.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class BitchatIngressDiagnostics;
class BitchatPublicCache;
} // namespace wendl

namespace wendloper {

class BitchatHistoryStore;
class MediaOptimizationService;

// Asked before anything of an event is written, with the author's Noise fingerprint: a guard
// that must hold through the write, or none when the event must not be stored.
using BitchatRoomAdmission = std::function<wendl::Future<std::optional<wendl::BitchatGuard>>(
    const wendl::BitchatPublicEvent &event, const QString &fingerprint)>;

class BitchatRoomIngress {
public:
    virtual ~BitchatRoomIngress() = default;
    // True when the frame's event was new and stored; one receive at a time.
    virtual wendl::Future<bool> receive(wendl::BitchatFrame frame, std::int64_t nowMs, wendl::BitchatGuard live) = 0;
    // Authors (16 lowercase hex digits) whose announcement the ingress still holds.
    virtual QStringList retainedHintAuthors() = 0;
    virtual void retire() = 0;
    // One close shared by every caller.
    virtual wendl::Future<void> close() = 0;
};

// Everything an ingress is made of, from the room and the attaching generation.
struct BitchatRoomIngressParts {
    QString account;
    BitchatRoomAdmission admission;
    wendl::BitchatGuard guard;
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics;
    wendl::BitchatPublicKeyLookup keySource;
    std::shared_ptr<BitchatHistoryStore> history;
    MediaOptimizationService *imageService = nullptr;
    wendl::BitchatGuard photoPermission;
    wendl::BitchatPersonaSnapshotPtr snapshot;
    std::shared_ptr<wendl::BitchatPublicCache> cache;
    std::shared_ptr<wendl::BitchatPersona> persona;
    MediaOptimizationService *voiceService = nullptr;
};

// Makes the ingress of a new attachment; may throw, and then the attachment is dropped.
using BitchatRoomIngressFactory = std::function<std::shared_ptr<BitchatRoomIngress>(BitchatRoomIngressParts parts)>;

} // namespace wendloper
