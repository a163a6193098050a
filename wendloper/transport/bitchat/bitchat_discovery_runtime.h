#pragma once

// Runs Bitchat on the device: owns the account's public room, the persona scope with its rotating
// personas, and the discovery run on the Bluetooth LE radio. Whenever something they depend on
// changes it retires what no longer holds at once, then one pass at a time closes what was retired
// and builds what is missing, in the order room, persona scope, run.

#include "transport/bitchat/bitchat_presence.h"
#include "transport/bitchat/bitchat_tunnel_owner.h"
#include "transport/ports/transport_feature_types.h"

#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_media_key.h"
#include "service/core/app_lifecycle.h"

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_ingress.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_public_cache.h"
#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPropertyNotifier>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class SocialProfileAction;
}

namespace wendloper {

class AppServices;
class BitchatDiscoveryRun;
class BitchatModeRuntime;
class BitchatPersonaScope;
class BitchatPrivateConversation;
class BitchatPrivateGeneration;
class BitchatPrivateOutbox;
class BitchatPrivatePeer;
class BitchatPublicRoom;
class BitchatRuntimePort;
class DatabaseService;
class Logger;
class MediaOptimizationService;
struct BitchatPrivateShared;
struct BitchatRoomRecovery;

// One notice of an incoming private Bitchat message.
struct BitchatPrivateNotice {
    QString account;
    QString owner;
    QString persona;
    QString noise;
    QString messageId;
    QString body;
    QString nickname;
    std::int64_t sequence = 0;
    bool request = false;
    BitchatStoredKind kind = BitchatStoredKind::text;
    std::function<bool()> guard;
    bool retired = false;

    // False once retired or once the guard answers false or fails.
    bool current();
    void retire() { retired = true; }
};
using BitchatPrivateNoticePtr = std::shared_ptr<BitchatPrivateNotice>;

class BitchatDiscoveryRuntime final : public AppLifecycle,
                                      public BitchatTunnelOwner,
                                      public std::enable_shared_from_this<BitchatDiscoveryRuntime> {
    Q_OBJECT

public:
    using ErrorCallback = std::function<void(std::exception_ptr error)>;
    using NoticeCallback = std::function<void(BitchatPrivateNoticePtr notice)>;

    // ArgumentError "Bitchat requires its original account graph" unless `services` is the mode
    // runtime's registry and `transport` the registry's transport service. Build it with
    // make_shared.
    BitchatDiscoveryRuntime(MediaOptimizationService *imageMedia, MediaOptimizationService *voiceMedia,
                            BitchatModeRuntime &mode, ErrorCallback error, NoticeCallback notice,
                            std::function<void()> noticesChanged, AppServices &services,
                            BitchatRuntimePort &transport, DatabaseService &database);
    ~BitchatDiscoveryRuntime() override;

    const BitchatTunnelPackets &tunnelPackets() const override { return packets_; }
    void discoveryStateChanged() override { _answersChanged(); }

    // Binds to the transport (StateError "Original Bitchat owner unavailable") and follows the
    // mode runtime, the history generation and the radio.
    void onInit() override;
    // One result for every caller until it fails; the next call after a failure retries.
    QCoro::Task<> onClose() override;
    // Clears a failure and passes again; one retry at a time.
    wendl::Future<void> retry();

    // The gates and views the screens read.
    bool current();
    bool running();
    std::shared_ptr<BitchatPublicRoom> room();
    QList<BitchatPerson> people();
    std::shared_ptr<wendl::BitchatPersonaCycle> borrowedPersonas();
    bool failed() const { return failed_; }
    // Whether a retry is in flight.
    bool retrying() const { return retry_.has_value(); }
    std::exception_ptr failure() const { return failure_; }
    std::vector<BitchatPrivateNoticePtr> privateNotices();
    void withdrawPrivateNotices(const QString &fingerprint);
    // Called by the private side with each new notice.
    void raisePrivateNotice(BitchatPrivateNoticePtr notice);
    // The active persona's private generation starts a handshake with the peer (16 lowercase hex
    // digits) under the user's gesture. StateError "Original private persona unavailable" without
    // one; else the generation's failures.
    wendl::Future<void> startPrivate(QString peerKey, std::shared_ptr<wendl::SocialProfileAction> action);
    // A stored private photo or voice clip. ArgumentError "Expected a private media address" for
    // a key of the public room, first; BitchatHistoryRetired "owner" without current private data.
    wendl::Future<std::optional<BitchatStoredImage>> privateImage(BitchatMediaKey key, std::function<bool()> guard);

    // What the private chat page reads of one peer (16 lowercase hex digits) in the active
    // persona's private generation: none without one.
    std::shared_ptr<BitchatPrivateGeneration> activePrivate();
    std::shared_ptr<BitchatPrivateConversation> privateConversation(const QString &peerId);
    std::shared_ptr<BitchatPrivateOutbox> privateOutbox(const QString &peerId);
    // A start or other job of the peer runs, and the peer's first kept failure.
    bool privateConnecting(const QString &peerId);
    std::exception_ptr privateFailure(const QString &peerId);
    // At most 256 rows of one thread below `before`, oldest first, from the active private
    // generation's history. StateError "Original private history unavailable" without one.
    wendl::Future<BitchatHistoryPage> privateThreadPage(std::optional<std::int64_t> before,
                                                        std::function<bool()> current, QString persona,
                                                        QString noise);
    wendl::Future<std::optional<BitchatStoredVoice>> privateVoice(BitchatMediaKey key, std::function<bool()> guard);
    // A guard over the active persona's private data: it holds while the same private generation
    // keeps its data current under the same data epoch, and the first false latches. False from
    // the start while no private data is current.
    std::function<bool()> capturePrivateRead();
    // One page of the private thread list below `before`, newest first (the history store's);
    // BitchatHistoryRetired "privateThreads" "owner" while no private data is current.
    wendl::Future<BitchatHistoryPage> privateThreads(std::optional<std::int64_t> before, std::function<bool()> guard);

    // Moves with every change that could alter what the run scope and the room answer a discovery
    // generation, other than through the clocks, so that the generation may keep their answers
    // while it stays.
    const std::uint64_t &answerChanges() const { return answerChanges_; }
    void _answersChanged() { ++answerChanges_; }

    // The change handler, and the failure recorder the parts report to.
    void _changed();
    void _error(std::exception_ptr error);
    void _transportMaintenance();
    // The private tunnel's writer for a contact, from the active persona generation's owner.
    std::optional<BitchatTunnelWriter> _tunnelEgress(const QString &peerId);

    // What the parts read.
    BitchatModeRuntime &modeRuntime() const { return mode_; }
    BitchatRuntimePort &transport() const { return transport_; }
    DatabaseService &database() const { return database_; }
    const std::shared_ptr<BitchatPersonaScope> &personaScope() const { return scope_; }
    const std::shared_ptr<BitchatDiscoveryRun> &run() const { return run_; }
    const std::shared_ptr<wendl::BitchatIngressDiagnostics> &diagnostics() const { return diagnostics_; }
    std::shared_ptr<wendl::BitchatPublicCache> publicMessages();
    MediaOptimizationService *imageMedia() const { return imageMedia_; }
    MediaOptimizationService *voiceMedia() const { return voiceMedia_; }
    // The private peers and early ciphers of every private generation of this runtime.
    BitchatPrivateShared &privateShared();
    void reportError(std::exception_ptr error);
    // A line of the runtime's log; never a nickname, key or peer id.
    void logLine(const QString &line) const;
    // Passes run so far, and whether one runs now, for tests.
    int passes() const { return passes_; }
    bool passing() const { return passing_; }

private:
    void _changedBody();
    bool stopped();
    QCoro::Task<> pass(std::shared_ptr<BitchatDiscoveryRuntime> self);
    QCoro::Task<> passOnce();
    QCoro::Task<> buildRoom();
    QCoro::Task<> retryBody(std::shared_ptr<BitchatDiscoveryRuntime> self, wendl::Completer<void> done);
    QCoro::Task<> closeBody(std::shared_ptr<BitchatDiscoveryRuntime> self, wendl::Completer<void> done, bool retry);
    void stopListening();

    MediaOptimizationService *imageMedia_;
    MediaOptimizationService *voiceMedia_;
    BitchatModeRuntime &mode_;
    BitchatRuntimePort &transport_;
    DatabaseService &database_;
    ErrorCallback error_;
    NoticeCallback notice_;
    std::function<void()> noticesChanged_;
    BitchatPrivateTunnelPackets packets_;
    std::shared_ptr<BitchatDiscoveryRun> run_;
    std::shared_ptr<BitchatPersonaScope> scope_;
    std::shared_ptr<BitchatPublicRoom> room_;
    std::shared_ptr<const BitchatRoomRecovery> recovery_;
    std::shared_ptr<wendl::BitchatPublicCache> publicMessages_;
    std::vector<BitchatPrivateNoticePtr> notices_;
    std::shared_ptr<BitchatPrivateShared> privateShared_;
    QMetaObject::Connection modeListener_;
    QMetaObject::Connection bleListener_;
    std::optional<QPropertyNotifier> historyListener_;
    std::optional<wendl::Future<void>> reconciliation_;
    std::optional<wendl::Future<void>> closeResult_;
    std::optional<wendl::Future<void>> retry_;
    bool closing_ = false;
    bool initialised_ = false;
    bool dirty_ = false;
    bool passing_ = false;
    bool closeFailed_ = false;
    bool failed_ = false;
    std::exception_ptr failure_;
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics_ =
        std::make_shared<wendl::BitchatIngressDiagnostics>();
    int passes_ = 0;
    std::uint64_t answerChanges_ = 1;
    std::shared_ptr<Logger> log_;
};

} // namespace wendloper
