#pragma once

// The Bitchat public room of one signed-in account: its history context, the one radio
// attachment that receives and sends, the history pages, and the local block and mute choices
// on the room's authors with their recovery. Valid only while its owner, the database and the
// Bitchat history it was made under all hold; once it answers false it stays retired.

#include "service/bitchat/bitchat_moderation_loan.h"
#include "service/bitchat/bitchat_peer_moderation.h"
#include "service/bitchat/bitchat_room_ingress.h"

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/async.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace wendl {
class BitchatPublicCache;
class SocialProfileAction;
} // namespace wendl

namespace wendloper {

class BitchatHistoryRow;
class BitchatHistoryStore;
class PreparedBitchatFile;
class PreparedBitchatImage;
class PreparedBitchatVoice;
class BitchatPublicRoom;
class BitchatRoomTransport;
class DatabaseService;

// The parts one discovery generation attaches to the room with.
struct BitchatRadioParts {
    wendl::BitchatGuard writePermission;
    std::shared_ptr<wendl::BitchatPublicChannel> channel;
    wendl::BitchatGuard guard;
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics;
    wendl::BitchatPublicKeyLookup keySource;
    std::shared_ptr<BitchatHistoryStore> history;
    MediaOptimizationService *imageService = nullptr;
    wendl::BitchatPersonaSnapshotPtr snapshot;
    std::function<wendl::Future<qsizetype>()> frameBytes;
    std::shared_ptr<wendl::BitchatPersona> persona;
    MediaOptimizationService *voiceService = nullptr;
    std::function<wendl::Future<void>(wendl::BitchatFrame frame, wendl::BitchatGuard live)> writer;
};

// One generation's attachment to the room.
class BitchatRoomRadio final {
    struct Key {};

public:
    BitchatRoomRadio(Key, std::weak_ptr<BitchatPublicRoom> room, BitchatRadioParts parts, QString personaId);

    const QString &personaId() const { return personaId_; }
    const BitchatRadioParts &parts() const { return parts_; }
    bool retired() const { return retired_; }
    // False for good once retired, once its room or generation is no longer current, or when
    // asked again from inside its own check.
    bool current();
    bool canWrite();
    void retire();

private:
    friend class BitchatPublicRoom;
    struct Receive {
        wendl::BitchatGuard live;
        QString link;
    };

    // The generation may keep its radio after the room is gone.
    std::weak_ptr<BitchatPublicRoom> room_;
    BitchatRadioParts parts_;
    QString personaId_;
    std::shared_ptr<BitchatRoomIngress> ingress_;
    std::optional<Receive> receive_;
    // A receive holds the turn; later frames wait for it in order.
    bool receiving_ = false;
    std::deque<wendl::Completer<void>> waiting_;
    wendl::BitchatJobSet jobs_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
    bool checking_ = false;
};
using BitchatRoomRadioPtr = std::shared_ptr<BitchatRoomRadio>;

struct BitchatRoomHistoryPage {
    std::vector<BitchatHistoryRow> rows;
    // The sequence of the oldest row before filtering: the bound of the next older page.
    std::optional<std::int64_t> sequence;
    bool more = false;
};

// The choices whose write a closed room could not confirm, for the next room of the account.
struct BitchatRoomRecovery {
    struct Choice {
        bool blocked = false;
        bool muted = false;
        QString nickname;
    };
    DatabaseService &database;
    QString account;
    QString persona;
    std::map<QString, Choice> choices;
};
using BitchatRoomRecoveryPtr = std::shared_ptr<const BitchatRoomRecovery>;

struct BitchatLocalChoice {
    bool blocked = false;
    QString fingerprint;
    QString nickname;
    bool pending = false;
};
struct BitchatHiddenPerson {
    QString author;
    bool blocked = true;
    QString nickname;
    bool pending = false;
};
struct BitchatPendingChoice {
    QString fingerprint;
    QString nickname;
};

class BitchatPublicRoom final : public BitchatOutboxRoom, public std::enable_shared_from_this<BitchatPublicRoom> {
    struct Key {};

public:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;

    static constexpr qsizetype kPageRows = 256;
    static constexpr qsizetype kChoicesPage = 256;
    // Frames one attachment holds at a time, the one being received included.
    static constexpr qsizetype kReceiveQueue = 16;

    // ArgumentError "Public room requires its original account" unless `database` and `account`
    // are the transport's; "Local choices require their original account" for a recovery of
    // another database or account.
    static std::shared_ptr<BitchatPublicRoom>
    create(QString account, std::function<void()> changed, std::function<bool()> guard, DatabaseService &database,
           Action photoPermission, std::shared_ptr<wendl::BitchatPublicCache> cache, std::function<QString()> nickname,
           BitchatRoomRecoveryPtr recovery, BitchatRoomTransport &transport, BitchatRoomIngressFactory ingress);
    BitchatPublicRoom(Key, QString account, std::function<void()> changed, std::function<bool()> guard,
                      DatabaseService &database, Action photoPermission,
                      std::shared_ptr<wendl::BitchatPublicCache> cache, std::function<QString()> nickname,
                      BitchatRoomRecoveryPtr recovery, BitchatRoomTransport &transport,
                      BitchatRoomIngressFactory ingress);
    BitchatPublicRoom(const BitchatPublicRoom &) = delete;
    BitchatPublicRoom &operator=(const BitchatPublicRoom &) = delete;
    ~BitchatPublicRoom() override;

    bool current() override;
    // The history store of the room's persona; null before `ready` installed one or once retired.
    BitchatHistoryStore *historyStore() override { return history_.get(); }
    bool historyCurrent() const;
    const QString &account() const { return account_; }
    // The persona of the history context; empty before one is installed.
    QString persona() const;
    // Loads the room once; every caller gets the same future.
    wendl::Future<void> ready();
    void retire();
    // Retires and closes once, after every attachment, job and loan; one future for every caller.
    wendl::Future<void> close();
    bool closed() const { return closed_; }

    // StateError "Original public radio still owned or mismatched" while any attachment exists or
    // when the parts are not of one generation of this account; the ingress factory's error
    // passes on and leaves no attachment.
    BitchatRoomRadioPtr attachRadio(BitchatRadioParts parts);
    bool ownsRadio(const BitchatRoomRadioPtr &radio);
    BitchatRoomRadioPtr radioToken();
    void retireRadio(const BitchatRoomRadioPtr &radio);
    wendl::Future<void> closeRadio(const BitchatRoomRadioPtr &radio);
    bool canWrite();
    bool canUseImages();

    // One public frame of another sender; nothing for an attachment the room does not own.
    // StateError "Original public ingress busy" once the attachment holds kReceiveQueue frames.
    wendl::Future<void> receive(wendl::BitchatFrame frame, QString link, wendl::BitchatGuard live,
                                BitchatRoomRadioPtr radio);

    wendl::Future<BitchatRoomHistoryPage> page(std::optional<std::int64_t> before);
    // StateError "Original hide action retired" unless `action` is claimed now.
    wendl::Future<void> hide(QString messageId, bool hidden, Action action);
    // Replaced whenever a message is hidden or shown again.
    const wendl::BitchatToken &revealEpoch() const { return revealEpoch_; }

    // Publishing, one publication at a time through the active attachment: rows recorded, frames
    // remembered as sent, then written. A failure after recording deletes the rows whose frames
    // were not written. StateError "Original public send unavailable" / "Original public voice
    // unavailable" / "Original public image unavailable" at once while another one runs.
    wendl::Future<void> send(wendl::BitchatTextPlan plan, Action action);
    wendl::Future<void> sendVoice(std::shared_ptr<PreparedBitchatVoice> voice, Action action);
    wendl::Future<void> sendImage(std::shared_ptr<PreparedBitchatImage> image, Action action);
    bool sending() const { return sending_; }
    // The active attachment's frame-size budget, greater than 0.
    wendl::Future<qsizetype> readVoiceFrameBytes();
    wendl::Future<qsizetype> readImageFrameBytes();
    std::function<wendl::Future<qsizetype>()> voiceFrameBytes();
    std::function<wendl::Future<qsizetype>()> imageFrameBytes();
    // Latching guards: preparing a photo for the active attachment, and revealing a room photo
    // until any message is hidden or shown.
    std::function<bool()> captureImagePurpose();
    std::function<bool()> captureImageRead();

    static bool ownRow(const BitchatHistoryRow &row);
    static QString hex(QByteArrayView bytes);

    // The loaded record of one author, made on first use.
    wendl::Future<std::shared_ptr<BitchatPeerModeration>> moderation(const QString &fingerprint) override;
    std::shared_ptr<BitchatPeerModeration> authorChoice(const QString &author) const;
    bool publicAuthorAllowed(const QString &author);
    std::shared_ptr<BitchatModerationLoan> borrowModeration(const QString &fingerprint);
    void giveBack(const BitchatModerationLoan &loan) override;

    // A missing value keeps the record's. StateError "Original public author unavailable".
    wendl::Future<void> choose(QString author, Action action, std::optional<bool> blocked,
                               std::optional<bool> muted);
    // Unblocks a blocked author (keeping a mute), else unmutes.
    wendl::Future<void> restoreAuthor(QString author, Action action);
    // Undoes a listed choice or saves a pending one again. StateError "Original local choice
    // unavailable".
    wendl::Future<void> restoreChoice(QString fingerprint, Action action);
    // At most kChoicesPage choices after `after` (empty for the first page), by fingerprint.
    wendl::Future<std::vector<BitchatLocalChoice>> localChoices(QString after);
    std::vector<BitchatHiddenPerson> hiddenPeople() const;
    std::vector<BitchatPendingChoice> pendingLocalChoices() const;
    // After a close without error only: StateError "Original local choices still owned".
    BitchatRoomRecoveryPtr recovery() const;

private:
    friend class BitchatRoomRadio;
    using RecordPtr = std::shared_ptr<BitchatPeerModeration>;

    template<typename T>
    wendl::Future<T> job(BitchatRoomRadioPtr radio, std::function<QCoro::Task<T>()> work);
    template<typename T>
    static QCoro::Task<T> runJob(std::shared_ptr<BitchatPublicRoom> self, BitchatRoomRadioPtr radio,
                                 wendl::Completer<void> marker, std::function<QCoro::Task<T>()> work);
    void check();
    std::function<bool()> owner();
    void notify();
    void installHistory(const QString &persona);
    QCoro::Task<void> load();
    QCoro::Task<std::optional<QString>> storedPersona();
    void applyRecovery();
    void retireRadioNow(BitchatRoomRadio &radio);
    QCoro::Task<void> receiveNow(BitchatRoomRadioPtr radio, wendl::BitchatFrame frame, QString link,
                                 wendl::BitchatGuard live);
    void passTurn(BitchatRoomRadio &radio);
    wendl::Future<std::optional<wendl::BitchatGuard>> admit(std::weak_ptr<BitchatRoomRadio> radio,
                                                            wendl::BitchatPublicEvent event, QString fingerprint);
    QCoro::Task<BitchatRoomHistoryPage> pageNow(std::optional<std::int64_t> before);
    QCoro::Task<void> closeNow();
    QCoro::Task<void> closeRadioNow(BitchatRoomRadioPtr radio);

    // Publishing side.
    wendl::Future<void> publish(BitchatRoomRadioPtr radio, std::function<QCoro::Task<void>()> work);
    QCoro::Task<void> sendTextNow(BitchatRoomRadioPtr radio, wendl::BitchatTextPlan plan, Action action);
    QCoro::Task<void> sendMediaNow(BitchatRoomRadioPtr radio, std::shared_ptr<PreparedBitchatVoice> voice,
                                   std::shared_ptr<PreparedBitchatImage> image, Action action);
    wendl::Future<qsizetype> readFrameBytes(bool image);

    // Author side.
    QCoro::Task<RecordPtr> moderationNow(QString fingerprint);
    // The record of `fingerprint` once loaded, or the record that holds its failed load.
    QCoro::Task<RecordPtr> learnAuthor(QString fingerprint);
    std::optional<QString> fingerprintOf(const QString &author) const;
    void mapAuthor(const QString &author, const QString &fingerprint);
    QString nicknameOf(const QString &fingerprint) const;
    QCoro::Task<void> chooseOriginal(RecordPtr record, bool blocked, bool muted, Action action);
    QCoro::Task<void> restoreOriginal(RecordPtr record, Action action);
    QCoro::Task<std::vector<BitchatLocalChoice>> localChoicesNow(QString after);
    QCoro::Task<void> pruneChoices();
    QCoro::Task<void> pruneOne(QString fingerprint, RecordPtr record, std::set<QString> retained,
                               wendl::Completer<void> done);

    DatabaseService &database_;
    std::shared_ptr<wendl::BitchatPublicCache> cache_;
    Action photo_;
    wendl::BitchatToken revealEpoch_ = wendl::newBitchatToken();
    BitchatRoomRecoveryPtr recovery_;
    QString account_;
    BitchatRoomTransport &transport_;
    std::function<QString()> nickname_;
    std::function<void()> changed_;
    std::function<bool()> guard_;
    BitchatRoomIngressFactory ingressFactory_;
    std::int64_t generation_;
    std::unique_ptr<BitchatHistoryStore> history_;
    BitchatRoomRadioPtr active_;
    std::vector<BitchatRoomRadioPtr> attachments_;
    std::optional<wendl::Future<void>> ready_;

    std::map<QString, RecordPtr> records_;
    std::map<const BitchatModerationLoan *, std::shared_ptr<BitchatModerationLoan>> loans_;
    std::map<QString, QString> carriedNicknames_;
    // Author id to fingerprint, in the order the mappings were made.
    std::vector<std::pair<QString, QString>> authorFingerprints_;
    std::map<QString, QString> authorNicknames_;
    std::set<QString> pageAuthors_;
    std::set<QString> listed_;
    std::map<QString, wendl::Future<void>> prunes_;
    std::set<QString> admitted_;

    wendl::BitchatJobSet jobs_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
    bool closed_ = false;
    bool checking_ = false;
    bool sending_ = false;
};

} // namespace wendloper
