#pragma once

// The Bitchat public room "#mesh" on screen: the model behind BitchatRoomPage.qml. It reads the
// registered discovery runtime's room again and again, pages its history and the local choices
// on its authors, runs the per-message and per-author choices, the Bluetooth retry and the text
// composer's send, and guards every action by the page's surface and generations. What it shows
// is decided by bitchat_room_decisions.

#include "view/pages/bitchat/bitchat_room_decisions.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPropertyNotifier>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class SocialProfileAction;
}

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
class BitchatDiscoveryRuntime;
class BitchatPagesTransport;
class BitchatPublicRoom;
class BitchatRoomRadio;
class ForegroundGate;

inline constexpr const char *kBitchatRoomPageUrl = "qrc:/Wendloper/qml/pages/bitchat/BitchatRoomPage.qml";

// Opens the room page over `context`'s navigator.
void openBitchatRoom(QObject *context);

class BitchatRoomPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatRoomPageModel)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ shownCards NOTIFY cardsChanged)
    Q_PROPERTY(QVariantList localChoices READ localChoiceRows NOTIFY changed)
    Q_PROPERTY(QVariantList pendingChoices READ pendingChoiceRows NOTIFY changed)
    Q_PROPERTY(QVariantList hiddenPeople READ hiddenPeopleRows NOTIFY changed)
    Q_PROPERTY(int surfaceGeneration READ surfaceGeneration NOTIFY changed)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)

public:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;

    explicit BitchatRoomPage(QObject *parent = nullptr);
    ~BitchatRoomPage() override;

    // Attaches to the services of the page's application scope and starts.
    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime,
                std::shared_ptr<const AppLocalizations> texts);
    // Gives the page another runtime (none: Bitchat is not built on this device).
    void setRuntime(std::shared_ptr<BitchatDiscoveryRuntime> runtime);
    // The page's route is the navigator's current one.
    Q_INVOKABLE void setRouteState(bool current);
    Q_INVOKABLE void focusChanged();
    // The history's scroll offset and whether nothing is left below it.
    Q_INVOKABLE void scrolled(qreal offset, bool atEnd);

    Q_INVOKABLE void setChoicesExpanded(bool expanded);
    // A history card's menu entry ("hide", "report", "mute" or "block") by the card's key.
    Q_INVOKABLE void choose(const QString &key, const QString &entry);
    // A hidden person's button.
    Q_INVOKABLE void restoreAuthor(const QString &author);
    // A local choice's button, and a pending choice's Retry.
    Q_INVOKABLE void restoreChoice(const QString &fingerprint);
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void lastPage();
    Q_INVOKABLE void firstChoicesPage();
    Q_INVOKABLE void nextChoicesPage();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void retryBluetooth();
    Q_INVOKABLE void send();
    // A guard for a media button, taken when the button is built: its tap runs only while the page
    // is still the surface it was then and shows the same room (a writing one also its radio).
    Q_INVOKABLE int guard(bool writing);
    // Runs `flow` ("photo", "voice", "openImage" or "openVoice"; the last two for the card `key`)
    // when `guard` still holds.
    Q_INVOKABLE void tap(int guard, const QString &flow, const QString &key = {});
    // Whether the composer is pinned under the history for the page's available height.
    Q_INVOKABLE bool composerPinned(bool pendingChoices, qreal available, qreal composerHeight,
                                    qreal readingHeight) const
    {
        return bitchatRoomComposerPinned(pendingChoices, available, composerHeight, readingHeight);
    }
    Q_INVOKABLE void dispose();

    QVariantMap view() const;
    QVariantList cards() const;
    const QVariantList &shownCards() const { return cards_; }
    QVariantList localChoiceRows() const;
    QVariantList pendingChoiceRows() const;
    QVariantList hiddenPeopleRows() const;
    int surfaceGeneration() const { return int(surfaceGeneration_); }
    QString draft() const { return draft_; }
    void setDraft(const QString &draft);

    bool surface() const;
    bool busy() const { return busy_; }
    bool refreshing() const { return looping_; }
    std::uint64_t pageGeneration() const { return pageGeneration_; }
    const QVariantList &rows() const { return rows_; }
    std::optional<std::int64_t> historyCursor() const { return historyCursor_; }
    BitchatRoomShown decided() const;

Q_SIGNALS:
    void changed();
    void cardsChanged();
    void draftChanged();
    // A frame after a refresh that keeps the view at the end.
    void jumpToEnd();
    // A page was shown that does not keep the view at the end.
    void endReleased();

private:
    void notify();
    void _changed();
    void _syncVoiceSurface();
    void lifecycleChanged();
    void listen();
    Action _action(const std::shared_ptr<BitchatPublicRoom> &room,
                   const std::shared_ptr<BitchatRoomRadio> &radio = nullptr);
    void finish(const Action &action);
    std::optional<QString> choiceFailure(const std::shared_ptr<BitchatPublicRoom> &room) const;
    std::shared_ptr<BitchatPublicRoom> currentRoom() const;
    QCoro::Task<> refreshLoop();
    QCoro::Task<> runChoice(std::shared_ptr<BitchatPublicRoom> room, QVariantMap row, QString choice);
    QCoro::Task<> runRestoreChoice(std::shared_ptr<BitchatPublicRoom> room, QString fingerprint);
    QCoro::Task<> runUndoHide(std::shared_ptr<BitchatPublicRoom> room, QString messageId);
    QCoro::Task<> runRetryBluetooth();
    void _chooseImage();
    void _recordVoice();
    void _openMedia(const QString &key, bool photo);
    QCoro::Task<> runChooseImage(std::shared_ptr<BitchatPublicRoom> room, std::shared_ptr<BitchatRoomRadio> radio);
    QCoro::Task<> runRecordVoice(std::shared_ptr<BitchatPublicRoom> room, std::shared_ptr<BitchatRoomRadio> radio);
    QCoro::Task<> runOpenMedia(std::shared_ptr<BitchatPublicRoom> room, QVariantMap row, bool photo);
    bool hasMicrophone() const;
    QCoro::Task<> runSend(std::shared_ptr<BitchatPublicRoom> room, std::shared_ptr<BitchatRoomRadio> radio,
                          QString text);
    const AppLocalizations &texts() const;

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    std::shared_ptr<BitchatDiscoveryRuntime> runtime_;
    std::shared_ptr<BitchatPagesTransport> transport_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::shared_ptr<AppUi> ui_;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection modeSubscription_;
    QMetaObject::Connection lifecycleSubscription_;
    std::optional<QPropertyNotifier> bleSubscription_;

    std::shared_ptr<BitchatPublicRoom> shownRoom_;
    QVariantList rows_;
    QVariantList cards_;
    QVariantList choices_;
    QString choicesCursor_;
    std::optional<QString> nextChoicesCursor_;
    bool choicesExpanded_ = false;
    std::optional<std::int64_t> historyCursor_;
    std::optional<std::int64_t> olderCursor_;
    bool loadFailed_ = false;
    std::optional<QString> notice_;
    bool busy_ = false;
    bool scrollToEnd_ = false;
    bool looping_ = false;
    bool refreshWanted_ = false;
    std::uint64_t pageGeneration_ = 0;
    std::uint64_t surfaceGeneration_ = 0;
    bool lastSurface_ = false;
    bool ready_ = false;
    bool routeCurrent_ = false;
    std::optional<bool> resumed_;
    bool hasPosition_ = false;
    qreal offset_ = 0;
    bool atEnd_ = false;
    QString draft_;
    std::vector<Action> gestures_;
    struct Guard {
        bool writing = false;
        std::uint64_t surfaceGeneration = 0;
        std::weak_ptr<BitchatPublicRoom> room;
        std::shared_ptr<BitchatRoomRadio> radio;
    };
    // Guards of the current surface generation by id; older ones are dropped and do nothing.
    std::vector<std::pair<int, Guard>> guards_;
    int nextGuard_ = 0;
    bool disposed_ = false;
};

} // namespace wendloper
