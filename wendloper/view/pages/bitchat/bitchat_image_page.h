#pragma once

// The Bitchat photo screen: a received photo shown only on request (and saved on request), or a
// new photo chosen, checked on screen and sent. Its logic is the registered
// BitchatImageController that the opener's factory makes; the page closes with true once a new
// photo was accepted.

#include "controller/bitchat_image_controller.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPropertyNotifier>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
class ForegroundGate;

inline constexpr const char *kBitchatImagePageUrl = "qrc:/Wendloper/qml/pages/bitchat/BitchatImagePage.qml";

using BitchatImageFactory = std::function<std::shared_ptr<BitchatImageController>(AppServices &)>;

class BitchatImageHandle : public QObject {
    Q_OBJECT

public:
    BitchatImageHandle(QString nickname, QPointer<QObject> runtime, BitchatImageFactory factory)
        : nickname(std::move(nickname)), runtime(std::move(runtime)), factory(std::move(factory))
    {
    }
    const QString nickname;
    const QPointer<QObject> runtime;
    const BitchatImageFactory factory;
};

struct BitchatImageInputs {
    QString nickname;
    bool hasController = false;
    bool hasClip = false;
    bool sendPurpose = false;
    bool isPublic = false;
    bool active = false;
    bool hasError = false;
    bool tooLarge = false;
    bool saved = false;
    bool working = false;
    bool canReveal = false;
    bool canSend = false;
    bool canSave = false;
};

struct BitchatImageView {
    bool loading = true;
    QString title;
    QString nickname;
    bool photoShown = false;
    QString publicNotice;
    QString problem;
    QString savedText;
    bool progress = false;
    // "reveal", "send" or "save".
    QString button;
    QString buttonLabel;
    bool buttonEnabled = false;
};

BitchatImageView decideBitchatImage(const BitchatImageInputs &inputs, const AppLocalizations &texts);

// Opens the photo page when `canOpen` holds, after closing a photo controller an earlier page left
// in the registry; true when a new photo was sent.
QCoro::Task<bool> showBitchatImage(QPointer<QObject> context, QString nickname, QPointer<QObject> runtime,
                                   BitchatImageFactory factory, std::function<bool()> canOpen);

class BitchatImagePage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatImagePageModel)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(QByteArray photoBytes READ photoBytes NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    explicit BitchatImagePage(QObject *parent = nullptr);
    ~BitchatImagePage() override;

    Q_INVOKABLE void begin(QObject *handle);
    void attach(AppServices &services, const BitchatImageHandle &handle,
                std::shared_ptr<const AppLocalizations> texts);
    // The route is on top and its entrance animation has ended (and nothing covers it).
    Q_INVOKABLE void setRouteState(bool current, bool settled);
    Q_INVOKABLE void focusChanged();
    // The photo view has drawn a photo inside `body` (the scrolling page body): its rectangle is
    // read from now on.
    Q_INVOKABLE void photoDrawn(QObject *photo, QObject *body);
    // On the next turn of the event loop, reports the shown photo as seen when some of it is inside
    // the body and not covered (the body scrolled or resized, the photo placed or moved, the
    // occlusions changed, the route settled).
    Q_INVOKABLE void scheduleRead();
    Q_INVOKABLE void press(int generation);
    Q_INVOKABLE void dispose();

    QVariantMap view() const;
    BitchatImageView decided() const;
    QByteArray photoBytes() const;
    int generation() const { return int(foregroundGeneration_); }
    bool foreground() const { return foreground_; }
    BitchatImageController *controller() const { return controller_.get(); }

Q_SIGNALS:
    void changed();
    // Once, a frame after a new photo was accepted.
    void closeRequested();

private Q_SLOTS:
    void runtimeChanged();

private:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;

    bool surface() const;
    // The page is in the foreground, a photo is shown, and some of it lies inside the body outside
    // every registered occlusion.
    bool photoSeen() const;
    void _sync();
    void _changed();
    QCoro::Task<> runPress(Action action, QString button);

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    QString nickname_;
    std::shared_ptr<BitchatImageController> controller_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::shared_ptr<AppUi> ui_;
    std::optional<QPropertyNotifier> occlusionSubscription_;
    QPointer<QObject> photo_;
    QPointer<QObject> body_;
    bool readScheduled_ = false;
    QMetaObject::Connection lifecycleSubscription_;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection controllerSubscription_;
    std::vector<Action> gestures_;
    bool routeCurrent_ = false;
    bool routeSettled_ = false;
    bool foreground_ = false;
    std::uint64_t foregroundGeneration_ = 0;
    bool popScheduled_ = false;
    bool disposed_ = false;
};

} // namespace wendloper
