#pragma once

// The Linux tray platform of the local-media indicator over QSystemTrayIcon: the icon with its
// tooltip and one-item menu, its activation, the stop item and a restarted tray host turned into
// events posted to the indicator, and whether the user is in front of the program.

#include "local_media_platform.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWindow;
class QDBusServiceWatcher;

namespace wendloper::runner {

class QtTrayPlatform final : public QObject, public LocalMediaIndicatorPlatform {
    Q_OBJECT

public:
    // The tray's own message number; wparam carries the event kind, lparam the icon.
    static constexpr std::uint32_t kTrayMessage = 0x8000 + 0x4D;

    QtTrayPlatform(QWindow *host, QDBusConnection systemBus, QDBusConnection sessionBus);
    ~QtTrayPlatform() override;

    // Where tray events go: the indicator's window-message entry, called later from the event loop.
    void setPost(std::function<void(const HostMessage &)> post) { post_ = std::move(post); }

    std::uint64_t NowMilliseconds() override;
    bool IsForegroundInteractive() override;
    bool IsHostWindow(const void *window) override;
    bool ShowIndicator(const IndicatorTexts &texts) override;
    bool UpdateIndicator(const IndicatorTexts &texts) override;
    bool IsIndicatorVisible(std::uint64_t id) override;
    bool RemoveIndicator(std::uint64_t id) override;
    bool BringHostToFront() override;
    void DismissMenu() override;
    bool RequestHostClose() override;
    std::optional<IndicatorEvent> HandleMessage(const HostMessage &message, const IndicatorTexts &texts) override;

private:
    void apply(const IndicatorTexts &texts);
    void post(IndicatorEventKind kind);
    bool sessionUnlocked();

    QPointer<QWindow> host_;
    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    std::uint64_t id_ = 0;
    std::function<void(const HostMessage &)> post_;
};

} // namespace wendloper::runner
