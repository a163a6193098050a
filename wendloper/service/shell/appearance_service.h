#pragma once

#include "service/core/app_lifecycle.h"

#include "core/async.h"

#include <QMetaObject>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

class PreferenceStore;
class SystemContrastSource;

enum class ThemeMode { system, light, dark };

// "system", "light" or "dark".
QString themeModeName(ThemeMode mode);
// The mode with exactly that name, or none.
std::optional<ThemeMode> themeModeFromName(const QString &name);

// Keeps and stores the user's appearance choices: the theme mode and enhanced contrast, and the
// system's high-contrast state. Listeners (changed()) are notified after every change.
class AppearanceService : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr const char *kThemeModeKey = "appearance_theme_mode";
    static constexpr const char *kHighContrastKey = "appearance_high_contrast";

    // Tolerant reads for screens shown before the service exists: any other or unreadable value
    // gives system and false.
    static ThemeMode readMode(const PreferenceStore &store);
    static bool readContrast(const PreferenceStore &store);

    // `contrastSource` may be null (no reader); it must outlive the service.
    explicit AppearanceService(PreferenceStore &store, SystemContrastSource *contrastSource = nullptr);
    ~AppearanceService() override;

    ThemeMode mode() const { return mode_; }
    bool contrast() const { return contrast_; }
    bool contrastOffered() const { return true; }
    bool systemHighContrast() const { return systemHighContrast_; }
    // Enhanced contrast when offered and chosen, otherwise the system's state.
    bool highContrast() const { return contrastOffered() && contrast_ ? true : systemHighContrast_; }

    // Called once right after registration: subscribes to the platform's stream, then refreshes.
    QCoro::Task<> initializeSystemContrast();
    // Called each time the application returns to the foreground; only the newest answer counts.
    QCoro::Task<> refreshSystemContrast();

    // Applies at once (listeners are notified before anything is stored), then stores after
    // every earlier save; answers whether the store took it. False at once after close.
    QCoro::Task<bool> setMode(ThemeMode mode);
    QCoro::Task<bool> setContrast(bool value);

    // Stops the stream, waits for the pending save and drops the listeners.
    QCoro::Task<> close();
    QCoro::Task<> onClose() override { return close(); }

private:
    QCoro::Task<bool> enqueueSave(std::function<QCoro::Task<bool>()> save);
    void acceptSystemContrast(bool value);

    PreferenceStore &store_;
    SystemContrastSource *contrastSource_;
    ThemeMode mode_;
    bool contrast_;
    bool systemHighContrast_ = false;
    bool initialized_ = false;
    bool closed_ = false;
    quint64 requests_ = 0;
    QMetaObject::Connection subscription_;
    wendl::Future<void> saveChain_ = wendl::Future<void>::ready();
};

} // namespace wendloper
