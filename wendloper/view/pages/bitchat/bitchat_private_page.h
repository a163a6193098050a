#pragma once

// One private Bitchat conversation on screen: the model behind BitchatPrivatePage.qml. It re-reads
// the peer's conversation and outbox through the private port on every notification, loads the
// thread one page of at most 256 rows at a time, and runs the user's operations (send, start,
// consent decisions, block and mute, draft retry and cancel) one at a time, each under a gesture
// token tied to the page's generation and conversation. What it shows is decided by
// bitchat_private_decisions.

#include "view/pages/bitchat/bitchat_private_card_model.h"
#include "view/pages/bitchat/bitchat_private_decisions.h"
#include "view/pages/bitchat/bitchat_ports.h"

#include "service/shell/app_ui.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <vector>

class QQuickItem;

namespace wendl {
class SocialProfileAction;
}

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
struct SnackBar;
class BitchatPrivatePort;
class ForegroundGate;
struct BitchatIncomingRequest;

inline constexpr const char *kBitchatPrivatePageUrl = "qrc:/Wendloper/qml/pages/bitchat/BitchatPrivatePage.qml";

struct BitchatPrivateOpening {
    // The peer's Bitchat id: 16 lowercase hexadecimal digits (the first 16 of its Noise
    // fingerprint, or the nearby person's id).
    QString peerId;
    // The name shown; empty shows "Bitchat".
    QString nickname;
    // The local persona the thread is stored under, 16 lowercase hexadecimal digits.
    std::optional<QString> persona;
    // The peer's Noise fingerprint, 64 lowercase hexadecimal digits.
    std::optional<QString> noise;
};

// The private page for `opening`; an empty builder when a peer id, persona or fingerprint is not
// of its form.
PageBuilder bitchatPrivatePageBuilder(const BitchatPrivateOpening &opening);

// Pushes the private page for `opening` as a full page over `context`'s navigator. A peer id,
// persona or fingerprint that is not of its form opens nothing.
void openBitchatPrivate(QObject *context, const BitchatPrivateOpening &opening);

// Whether `text` is `digits` lowercase hexadecimal digits.
bool isBitchatLowerHex(const QString &text, int digits);

class BitchatPrivatePage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatPrivatePageModel)
    Q_PROPERTY(QString peerId READ peerId WRITE setPeerId NOTIFY inputsChanged)
    Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY inputsChanged)
    Q_PROPERTY(QString persona READ persona WRITE setPersona NOTIFY inputsChanged)
    Q_PROPERTY(QString noise READ noise WRITE setNoise NOTIFY inputsChanged)
    // What the last notice decided: bindings read these without asking the runtime again.
    Q_PROPERTY(QVariantMap view READ shownView NOTIFY changed)
    // The shown cards, one row each.
    Q_PROPERTY(QAbstractItemModel *cards READ cardItems CONSTANT)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(QObject *request READ requestHandle NOTIFY changed)
    Q_PROPERTY(QVariantMap sheet READ shownSheet NOTIFY changed)

public:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;

    explicit BitchatPrivatePage(QObject *parent = nullptr);
    ~BitchatPrivatePage() override;

    // Attaches to the services of the page's application scope and starts.
    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<BitchatPrivatePort> port,
                std::shared_ptr<const AppLocalizations> texts);
    Q_INVOKABLE void setRouteState(bool current);
    Q_INVOKABLE void focusChanged();
    Q_INVOKABLE void scrolled();

    Q_INVOKABLE void send();
    Q_INVOKABLE void startConversation();
    Q_INVOKABLE void acceptAgain();
    Q_INVOKABLE void retryDecision();
    // The block and mute buttons: each sets the opposite of the current choice.
    Q_INVOKABLE void toggleBlocked();
    Q_INVOKABLE void toggleMuted();
    Q_INVOKABLE void retryModeration();
    // `kind` "text", "voice" or "photo".
    Q_INVOKABLE void retryDraft(const QString &kind);
    Q_INVOKABLE void cancelDraft(const QString &kind);
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void lastPage();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void openNew(QObject *context);
    // The actions sheet of the row keyed "bitchat-private-message:<sequence>".
    Q_INVOKABLE void openActions(qlonglong sequence);
    // A sheet tile tapped, with the sheet generation it was built in.
    Q_INVOKABLE void sheetTap(const QString &id, int builtIn);
    // The sheet closed by a tap outside it or by going back: nothing chosen.
    Q_INVOKABLE void closeSheet();
    // The composer's photo ("photo") and voice ("voice") buttons, with the `mediaBuild` of the view
    // they were built in: a tap from an earlier build opens nothing.
    Q_INVOKABLE void mediaTap(const QString &flow, int builtIn);
    // A photo or voice row's open button: the stored photo or clip on its page.
    Q_INVOKABLE void openMedia(qlonglong sequence);
    // The thread's scroll view, whose box is the reading viewport.
    Q_INVOKABLE void setViewport(QObject *viewport);
    Q_INVOKABLE void dispose();

    QString peerId() const { return peerId_; }
    void setPeerId(const QString &peerId);
    QString nickname() const { return nickname_; }
    void setNickname(const QString &nickname);
    QString persona() const { return persona_.value_or(QString()); }
    void setPersona(const QString &persona);
    QString noise() const { return noise_.value_or(QString()); }
    void setNoise(const QString &noise);
    // Each reads the runtime once, as it is now.
    QVariantMap view() const;
    QVariantMap shownView() const { return shown_ ? shown_->view : view(); }
    // The cards as the last notice decided them.
    const BitchatPrivateCardModel &cardModel() const { return *cards_; }
    QAbstractItemModel *cardItems() const { return cards_; }
    QVariantMap shownSheet() const { return shown_ ? shown_->sheet : sheet(); }
    QString draft() const { return draft_; }
    QObject *requestHandle() const { return requestHandle_.data(); }
    QVariantMap sheet() const;
    // The rows shown: none without the thread's identity, and none hidden on this device.
    std::vector<BitchatPrivateRow> shownRows() const;
    void setDraft(const QString &draft);

    // The request choice callback the request view calls.
    wendl::Future<bool> requestChoice(int choice, std::function<bool()> live);

    bool surface() const;
    bool busy() const { return actionToken_ != nullptr; }
    // While a load pass runs or a runtime report waits to be taken.
    bool loading() const { return loading_ || reportPending_; }
    std::uint64_t generation() const { return generation_; }
    std::uint64_t readEpoch() const { return readEpoch_; }
    const std::vector<BitchatPrivateRow> &rows() const { return rows_; }
    std::optional<std::int64_t> before() const { return before_; }
    std::optional<std::int64_t> older() const { return older_; }
    std::optional<QString> notice() const { return notice_; }
    BitchatPrivateShown decided() const;

Q_SIGNALS:
    void changed();
    void inputsChanged();
    void draftChanged();
    // After a text was queued, a frame later: the thread goes to its end.
    void scrollToEnd();

private:
    // Decides what the page shows from one reading of the runtime and emits `changed` when that
    // moved; a read pass follows a rebuild or a moved read epoch.
    void notify();
    void notify(const BitchatPrivateSnapshot &read);
    // Makes the request record once per conversation, when the request view is shown.
    void ensureRequest(const BitchatPrivateSnapshot &read, const std::vector<BitchatPrivateRow> &shown);
    // The runtime's reports of one turn of the event loop are taken as one.
    void reported();
    void _changed();
    void lifecycleChanged();
    void inputsMoved();
    // Tells AppUi which conversation is on screen while the page is the surface.
    void _syncNotificationView();
    void _syncNotificationView(const BitchatPrivateSnapshot &read);
    BitchatPrivateSnapshot snapshot() const;
    BitchatPrivateShown decided(const BitchatPrivateSnapshot &read, const std::vector<BitchatPrivateRow> &shown) const;
    QVariantMap view(const BitchatPrivateSnapshot &read, const std::vector<BitchatPrivateRow> &shown) const;
    std::vector<BitchatPrivateCard> cards(const BitchatPrivateSnapshot &read,
                                          const std::vector<BitchatPrivateRow> &shown) const;
    QVariantMap sheet(const BitchatPrivateSnapshot &read, const std::vector<BitchatPrivateRow> &shown) const;
    std::vector<BitchatPrivateRow> shownRows(const QString &account) const;
    // The content id of each row of `rows_` (none where it could not be made), made once per
    // account, persona and peer for the rows of a load.
    const std::vector<std::optional<QString>> &rowContentIds(const QString &account) const;
    void forgetContentIds();
    bool conversationShown(const BitchatPrivateSnapshot &read) const;
    bool readCaptureHolds() const;
    bool historical(const BitchatPrivateSnapshot &read) const;
    Action _action(bool withConversation, bool sending);
    using Operation = std::function<QCoro::Task<>(Action)>;
    // Runs `operation` as the one operation of the page; false when it could not start.
    bool canPerform() const;
    QCoro::Task<> _perform(Operation operation, bool withConversation, bool sending);
    void performDetached(Operation operation, bool withConversation, bool sending, const char *what);
    QCoro::Task<> loadLoop();
    QCoro::Task<> sendBody(QString text);
    QCoro::Task<bool> decideBody(bool accept, std::function<bool()> check);
    QCoro::Task<bool> requestBody(int choice, std::function<bool()> live);
    QCoro::Task<> draftBody(BitchatPrivateDraftKind kind, bool retry);
    void moderate(std::optional<bool> blocked, std::optional<bool> muted);
    bool hasMicrophone() const;
    void _chooseImage();
    void _recordVoice();
    void _openImage(const BitchatPrivateRow &row);
    void _openVoice(const BitchatPrivateRow &row);
    QCoro::Task<> openStored(BitchatPrivateRow row, bool photo);
    const AppLocalizations &texts() const;
    bool sheetCheck() const;
    bool sheetCheck(const std::vector<BitchatPrivateRow> &shown) const;
    // A read pass after the next frame; `afterFrame` false runs it on the current layout when
    // nothing was rebuilt since.
    void _scheduleRead(bool afterFrame = true);
    void _markVisible();
    // Whether a word of the line keyed `key` shows in the viewport outside every occlusion.
    bool _painted(const QString &key) const;
    // Shows a snack bar of the page and registers its area as an occlusion over Bitchat text
    // until it goes.
    void showFeedback(const SnackBar &bar);
    void dropFeedback();
    void messageAction(const BitchatPrivateRow &row, const QString &id);
    QString contentIdOf(const BitchatPrivateRow &row) const;
    QString contentIdOf(const BitchatPrivateRow &row, const QString &account) const;

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    std::shared_ptr<BitchatPrivatePort> port_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::shared_ptr<AppUi> ui_;
    QMetaObject::Connection portSubscription_;
    QMetaObject::Connection lifecycleSubscription_;

    QString peerId_;
    QString nickname_;
    std::optional<QString> inputPersona_;
    std::optional<QString> inputNoise_;
    std::optional<QString> persona_;
    std::optional<QString> noise_;
    QString draft_;

    std::function<bool()> readCapture_ = [] { return false; };
    std::shared_ptr<const void> conversation_;
    std::optional<BitchatPrivateModeration> moderation_;
    std::shared_ptr<const BitchatIncomingRequest> request_;
    QPointer<QObject> requestHandle_;
    // What the bindings last read: a pass that moves none of it (nor the cards) emits nothing.
    struct Shown {
        QVariantMap view;
        QVariantMap sheet;
        QObject *request = nullptr;
        bool operator==(const Shown &) const = default;
    };
    std::optional<Shown> shown_;
    // What `shown_`'s cards were made of: the same again makes the same cards.
    struct CardInputs {
        std::vector<BitchatPrivateRow> rows;
        bool canUseImages = false;
        bool busy = false;
        bool operator==(const CardInputs &) const = default;
    };
    std::optional<CardInputs> cardInputs_;
    std::optional<QString> notice_;
    BitchatPrivateCardModel *cards_ = nullptr;
    std::vector<BitchatPrivateRow> rows_;
    struct ContentIdsFor {
        QString account;
        QString persona;
        QString noise;
        bool operator==(const ContentIdsFor &) const = default;
    };
    mutable std::vector<std::optional<QString>> rowContentIds_;
    mutable std::optional<ContentIdsFor> contentIdsFor_;
    // The sequences of the loaded rows, whose line keys are current.
    std::vector<std::int64_t> lineKeyRows_;
    bool loading_ = false;
    bool reloadRequested_ = false;
    bool loadFailed_ = false;
    bool deciding_ = false;
    bool loaded_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t readEpoch_ = 0;
    std::optional<std::int64_t> before_;
    std::optional<std::int64_t> older_;
    std::optional<bool> resumed_;
    bool routeCurrent_ = false;
    std::shared_ptr<const void> actionToken_;
    std::shared_ptr<const void> previewToken_;
    std::shared_ptr<const void> sheetToken_;
    struct Sheet {
        BitchatPrivateRow row;
        std::uint64_t generation = 0;
        std::function<bool()> capture;
        std::optional<QString> persona;
        std::optional<QString> noise;
        std::shared_ptr<const void> conversation;
        bool failed = false;
        BitchatPrivateSheetTaps taps;
        std::vector<BitchatPrivateSheetTaps::Tile> tiles;
    };
    std::optional<Sheet> sheet_;
    QPointer<QObject> viewport_;
    QMetaObject::Connection occlusionSubscription_;
    QMetaObject::Connection feedbackSubscription_;
    QPointer<QQuickItem> feedbackBar_;
    // The received revision and read epoch of the last read attempt per message, and reads in flight.
    std::map<QString, std::pair<std::shared_ptr<const void>, std::uint64_t>> readAttempts_;
    std::set<QString> reading_;
    bool readScheduled_ = false;
    // The read epoch the last read pass was scheduled at.
    std::uint64_t readEpochScheduled_ = 0;
    bool reportPending_ = false;
    // Whether the next read pass waits for a frame.
    bool framePending_ = false;
    bool started_ = false;
    bool disposed_ = false;
};

} // namespace wendloper
