#include "qt_tray_platform.h"

#include "runner_text.h"

#include <QAction>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <chrono>

namespace wendloper::runner {

namespace {

constexpr int kCallTimeoutMs = 2000;

QString toQString(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QtTrayPlatform::QtTrayPlatform(QWindow *host, QDBusConnection systemBus, QDBusConnection sessionBus)
    : host_(host), systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus))
{
    // A new tray host has none of our icons: that is a restarted shell.
    if (sessionBus_.isConnected()) {
        watcher_ = std::make_unique<QDBusServiceWatcher>(QStringLiteral("org.kde.StatusNotifierWatcher"), sessionBus_,
                                                         QDBusServiceWatcher::WatchForOwnerChange);
        connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString &, const QString &, const QString &newOwner) {
                    if (!newOwner.isEmpty()) {
                        post(IndicatorEventKind::shellRestarted);
                    }
                });
    }
}

QtTrayPlatform::~QtTrayPlatform() = default;

std::uint64_t QtTrayPlatform::NowMilliseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool QtTrayPlatform::sessionUnlocked()
{
    if (systemBus_.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
        const QDBusReply<QDBusVariant> locked = systemBus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (locked.isValid() && locked.value().variant().typeId() == QMetaType::Bool) {
            return !locked.value().variant().toBool();
        }
    }
    if (sessionBus_.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetActive"));
        const QDBusReply<bool> active = sessionBus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (active.isValid()) {
            return !active.value();
        }
    }
    // Nothing says the session is unlocked: not interactive.
    return false;
}

bool QtTrayPlatform::IsForegroundInteractive()
{
    return host_ && host_->isVisible() && host_->windowState() != Qt::WindowMinimized && host_->isActive() &&
           QGuiApplication::applicationState() == Qt::ApplicationActive && sessionUnlocked();
}

bool QtTrayPlatform::IsHostWindow(const void *window)
{
    return host_ && window == host_.data();
}

void QtTrayPlatform::apply(const IndicatorTexts &texts)
{
    id_ = texts.id;
    icon_->setToolTip(toQString(trayTooltip(texts.body, texts.title)));
    menu_->clear();
    menu_->setLayoutDirection(texts.rtl ? Qt::RightToLeft : Qt::LeftToRight);
    QAction *stop = menu_->addAction(toQString(texts.stop));
    connect(stop, &QAction::triggered, this, [this] { post(IndicatorEventKind::stop); });
}

bool QtTrayPlatform::ShowIndicator(const IndicatorTexts &texts)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return false;
    }
    if (!icon_) {
        menu_ = std::make_unique<QMenu>();
        icon_ = std::make_unique<QSystemTrayIcon>(QGuiApplication::windowIcon());
        if (icon_->icon().isNull()) {
            // No application icon set: a plain mark in the brand's colour.
            QPixmap mark(64, 64);
            mark.fill(QColor(0x2e, 0x7d, 0x32));
            icon_->setIcon(QIcon(mark));
        }
        icon_->setContextMenu(menu_.get());
        connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
                post(IndicatorEventKind::select);
            }
        });
    }
    apply(texts);
    icon_->show();
    return IsIndicatorVisible(texts.id);
}

bool QtTrayPlatform::UpdateIndicator(const IndicatorTexts &texts)
{
    if (!icon_ || id_ != texts.id) {
        return false;
    }
    apply(texts);
    return IsIndicatorVisible(texts.id);
}

bool QtTrayPlatform::IsIndicatorVisible(std::uint64_t id)
{
    return icon_ && id_ == id && QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible();
}

bool QtTrayPlatform::RemoveIndicator(std::uint64_t id)
{
    if (!icon_ || id_ != id) {
        return false;
    }
    icon_->hide();
    icon_.reset();
    menu_.reset();
    id_ = 0;
    return true;
}

bool QtTrayPlatform::BringHostToFront()
{
    if (!host_) {
        return false;
    }
    host_->showNormal();
    host_->raise();
    host_->requestActivate();
    return true;
}

void QtTrayPlatform::DismissMenu()
{
    if (menu_ && menu_->isVisible()) {
        menu_->close();
    }
}

bool QtTrayPlatform::RequestHostClose()
{
    if (!host_) {
        return false;
    }
    return QMetaObject::invokeMethod(host_.data(), "close", Qt::QueuedConnection);
}

std::optional<IndicatorEvent> QtTrayPlatform::HandleMessage(const HostMessage &message, const IndicatorTexts &)
{
    if (!IsHostWindow(message.window) || message.message != kTrayMessage) {
        return std::nullopt;
    }
    return IndicatorEvent{static_cast<IndicatorEventKind>(message.wparam), static_cast<std::uint16_t>(message.lparam)};
}

void QtTrayPlatform::post(IndicatorEventKind kind)
{
    const HostMessage message{host_.data(), kTrayMessage, static_cast<std::uint64_t>(kind),
                              static_cast<std::int64_t>(id_)};
    // Later, from the event loop: never inside the tray's own signal.
    QTimer::singleShot(0, this, [this, message] {
        if (post_) {
            post_(message);
        }
    });
}

} // namespace wendloper::runner
