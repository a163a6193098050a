#pragma once

// The Bitchat voice preview screen: one stored clip, saved as a file for the user's own player.
// Its logic is the registered BitchatVoicePreviewController that the opener's factory makes.

#include "controller/bitchat_voice_preview_controller.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class ForegroundGate;

inline constexpr const char *kBitchatVoicePreviewPageUrl = "qrc:/Wendloper/qml/pages/bitchat/BitchatVoicePreviewPage.qml";

using BitchatVoicePreviewFactory = std::function<std::shared_ptr<BitchatVoicePreviewController>(AppServices &)>;

class BitchatVoicePreviewHandle : public QObject {
    Q_OBJECT

public:
    BitchatVoicePreviewHandle(QString nickname, QPointer<QObject> runtime, BitchatVoicePreviewFactory factory)
        : nickname(std::move(nickname)), runtime(std::move(runtime)), factory(std::move(factory))
    {
    }
    const QString nickname;
    // Notifies `changed()` when the Bitchat runtime changes; none: nothing to follow.
    const QPointer<QObject> runtime;
    const BitchatVoicePreviewFactory factory;
};

struct BitchatVoicePreviewInputs {
    QString nickname;
    bool hasController = false;
    std::optional<wendl::Micros> duration;
    bool saved = false;
    bool failed = false;
    bool active = false;
    bool loading = false;
    bool saving = false;
    bool jobRunning = false;
    bool canStart = false;
    QString languageTag;
};

struct BitchatVoicePreviewView {
    bool loadingPage = true;
    QString title;
    QString nickname;
    QString durationText;
    QString hint;
    QString savedText;
    QString errorText;
    bool progress = false;
    QString buttonLabel;
    QString buttonIcon;
    bool buttonEnabled = false;
    // Start (save) or cancel (stop).
    bool buttonStarts = true;
};

BitchatVoicePreviewView decideBitchatVoicePreview(const BitchatVoicePreviewInputs &inputs,
                                                  const AppLocalizations &texts);

// Opens the preview when `allowed` holds, after closing a preview controller an earlier page left
// in the registry; completes when the page is gone.
QCoro::Task<> showBitchatVoicePreview(QPointer<QObject> context, QString nickname, QPointer<QObject> runtime,
                                      BitchatVoicePreviewFactory factory, std::function<bool()> allowed);

class BitchatVoicePreviewPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatVoicePreviewPageModel)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    explicit BitchatVoicePreviewPage(QObject *parent = nullptr);
    ~BitchatVoicePreviewPage() override;

    Q_INVOKABLE void begin(QObject *handle);
    void attach(AppServices &services, const BitchatVoicePreviewHandle &handle,
                std::shared_ptr<const AppLocalizations> texts);
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void focusChanged();
    // The main button, with the surface generation it was drawn in.
    Q_INVOKABLE void press(int generation);
    Q_INVOKABLE void dispose();

    QVariantMap view() const;
    BitchatVoicePreviewView decided() const;
    int generation() const { return int(surfaceGeneration_); }
    BitchatVoicePreviewController *controller() const { return controller_.get(); }

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void runtimeChanged();

private:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;

    bool surface() const;
    void _sync();
    QCoro::Task<> runPress(Action action, bool starts);

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    QString nickname_;
    std::shared_ptr<BitchatVoicePreviewController> controller_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    QMetaObject::Connection lifecycleSubscription_;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection controllerSubscription_;
    std::vector<Action> gestures_;
    bool routeCurrent_ = false;
    bool surface_ = false;
    std::uint64_t surfaceGeneration_ = 0;
    bool disposed_ = false;
};

} // namespace wendloper
