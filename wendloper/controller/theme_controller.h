#pragma once

#include "service/shell/app_ui.h"
#include "controller/theme_data.h"
#include "platform/animation_setting.h"
#include "service/shell/appearance_service.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQmlEngine;

namespace wendloper {

// The application's theme as one QML singleton ("Theme" in module Wendloper), one per engine,
// fed from C++: it follows the AppearanceService (or the stored appearance before the service
// exists) and the platform's brightness and high-contrast request, and moves between themes
// in a 200 ms transition, or at once when the platform asks to leave out animations.
class ThemeController : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON
    Q_PROPERTY(QVariantMap colors READ colors NOTIFY themeChanged)
    Q_PROPERTY(QVariantMap palette READ palette NOTIFY themeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)
    Q_PROPERTY(bool highContrast READ highContrast NOTIFY themeChanged)
    Q_PROPERTY(QColor background READ background NOTIFY themeChanged)
    Q_PROPERTY(QColor textColor READ textColor NOTIFY themeChanged)
    Q_PROPERTY(QColor cardShadow READ cardShadow NOTIFY themeChanged)
    Q_PROPERTY(int labelLargeWeight READ labelLargeWeight NOTIFY themeChanged)
    Q_PROPERTY(int buttonRadius READ buttonRadius NOTIFY themeChanged)
    Q_PROPERTY(int cardRadius READ cardRadius NOTIFY themeChanged)
    Q_PROPERTY(int cardElevation READ cardElevation NOTIFY themeChanged)
    Q_PROPERTY(int transitionDuration READ transitionDuration NOTIFY themeChanged)
    // The text styles the list rows measure with, unscaled, and the factor all texts are scaled by.
    Q_PROPERTY(QFont bodyLarge READ bodyLarge NOTIFY themeChanged)
    Q_PROPERTY(QFont bodyMedium READ bodyMedium NOTIFY themeChanged)
    Q_PROPERTY(QFont labelLarge READ labelLarge NOTIFY themeChanged)
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)

public:
    static constexpr int kTransitionMs = 200;

    explicit ThemeController(QObject *parent = nullptr);
    ~ThemeController() override;

    // The engine's instance (created on first use).
    static ThemeController *of(QQmlEngine &engine);

    // The theme the application shows for these inputs: the dark theme when the mode is dark, or
    // system on a dark platform; the high-contrast themes whenever the platform asks for high
    // contrast; otherwise the theme with the service's effective contrast.
    static ThemeData selectTheme(ThemeMode mode, bool highContrast, bool platformDark, bool platformHighContrast);

    // Follows `service` until it is destroyed or another is attached; nullptr detaches.
    void attach(AppearanceService *service);
    // The stored appearance, for screens shown before the service exists.
    void setStoredAppearance(ThemeMode mode, bool highContrast);
    void setPlatformDark(bool dark);
    void setPlatformHighContrast(bool highContrast);
    // Where the controller asks, before each change of theme, whether to animate it.
    void setAnimationSetting(std::unique_ptr<platform::AnimationSetting> setting);

    const ThemeData &current() const { return current_; }
    const ThemeData &target() const { return target_; }
    QVariantAnimation &transition() { return transition_; }
    // Ends a running transition at its target.
    void finishTransition();
    // The colours services use outside a screen (error notices).
    AppTheme serviceTheme() const;

    QVariantMap colors() const;
    QVariantMap palette() const;
    bool dark() const { return current_.colorScheme.brightness == Brightness::dark; }
    bool highContrast() const { return current_.highContrast; }
    QColor background() const { return current_.scaffoldBackground; }
    QColor textColor() const { return current_.textColor; }
    QColor cardShadow() const { return current_.cardShadow; }
    int labelLargeWeight() const { return current_.labelLargeWeight; }
    int buttonRadius() const { return current_.buttonRadius; }
    int cardRadius() const { return current_.cardRadius; }
    int cardElevation() const { return current_.cardElevation; }
    // The length of the next change of theme in milliseconds; 0 when animations are off.
    int transitionDuration() const;

    static constexpr int kBodyLargeSize = 16;
    static constexpr int kBodyMediumSize = 14;
    static constexpr int kLabelLargeSize = 14;
    QFont bodyLarge() const;
    QFont bodyMedium() const;
    QFont labelLarge() const;
    // Qt 6.4 reads no system text scale: it stays 1.0 unless set.
    qreal textScale() const { return textScale_; }
    void setTextScale(qreal scale);

Q_SIGNALS:
    void themeChanged();
    void textScaleChanged();

private:
    void retarget();

    QPointer<AppearanceService> service_;
    QMetaObject::Connection serviceConnection_;
    ThemeMode storedMode_ = ThemeMode::system;
    bool storedContrast_ = false;
    bool platformDark_ = false;
    bool platformHighContrast_ = false;
    qreal textScale_ = 1.0;
    ThemeData from_;
    ThemeData current_;
    ThemeData target_;
    QVariantAnimation transition_;
    std::unique_ptr<platform::AnimationSetting> animations_;
};

} // namespace wendloper
