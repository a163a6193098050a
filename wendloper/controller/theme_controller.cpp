/*
 * Keeps one application theme current and blends from the old look to the new when an input
 * changes. Each appearance setter stores its input and calls retarget(), which picks a theme
 * through selectTheme() and either jumps to it or starts transition_. Each animation tick then
 * writes current_ and emits themeChanged. The colour and font getters read current_, so QML sees
 * the blended values on the way, while target_ already holds the final theme.
 */
#include "controller/theme_controller.h"

#include "controller/qml_module.h"

#include <QQmlEngine>

namespace wendloper {

ThemeController::ThemeController(QObject *parent)
    : QObject(parent), from_(appTheme(false)), current_(from_), target_(from_),
      animations_(platform::createSystemAnimationSetting())
{
    transition_.setStartValue(0.0);
    transition_.setEndValue(1.0);
    transition_.setDuration(kTransitionMs);
    // At the end target_ is copied instead of interpolated, so current_ == target_ holds exactly,
    // free of rounding; finishTransition() relies on that comparison.
    connect(&transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const double t = value.toDouble();
        current_ = t >= 1.0 ? target_ : from_.lerp(target_, t);
        Q_EMIT themeChanged();
    });
}

ThemeController::~ThemeController()
{
    // The base QObject would drop this connection only after the members are gone; cutting it here
    // keeps retarget() from running on destroyed themes.
    QObject::disconnect(serviceConnection_);
}

ThemeController *ThemeController::of(QQmlEngine &engine)
{
    // The module must be registered before the lookup, as qmlTypeId() gives -1 for an unknown
    // type, which turns into a null result here.
    ensureAppQmlModule(engine);
    const int typeId = qmlTypeId("Wendloper", 1, 0, "Theme");
    return typeId < 0 ? nullptr : engine.singletonInstance<ThemeController *>(typeId);
}

ThemeData ThemeController::selectTheme(ThemeMode mode, bool highContrast, bool platformDark,
                                       bool platformHighContrast)
{
    const bool useDark = mode == ThemeMode::dark || (mode == ThemeMode::system && platformDark);
    const Brightness brightness = useDark ? Brightness::dark : Brightness::light;
    return appTheme(platformHighContrast || highContrast, brightness);
}

void ThemeController::attach(AppearanceService *service)
{
    // Dropping the old connection first stops a replaced service from triggering retarget(), and
    // attaching the same service twice leaves one connection, not two.
    QObject::disconnect(serviceConnection_);
    service_ = service;
    if (service) {
        serviceConnection_ = connect(service, &AppLifecycle::changed, this, &ThemeController::retarget);
    }
    retarget();
}

void ThemeController::setStoredAppearance(ThemeMode mode, bool highContrast)
{
    storedMode_ = mode;
    storedContrast_ = highContrast;
    retarget();
}

void ThemeController::setPlatformDark(bool dark)
{
    platformDark_ = dark;
    retarget();
}

void ThemeController::setPlatformHighContrast(bool highContrast)
{
    platformHighContrast_ = highContrast;
    retarget();
}

void ThemeController::setAnimationSetting(std::unique_ptr<platform::AnimationSetting> setting)
{
    animations_ = std::move(setting);
}

int ThemeController::transitionDuration() const
{
    return animations_ && animations_->animationsDisabled() ? 0 : kTransitionMs;
}

void ThemeController::retarget()
{
    // service_ is a QPointer and turns null when the service is destroyed; a service that is
    // closed but still alive is passed over as well, and the stored appearance applies.
    const bool live = service_ && !service_->closed();
    const ThemeData next = selectTheme(live ? service_->mode() : storedMode_,
                                       live ? service_->highContrast() : storedContrast_, platformDark_,
                                       platformHighContrast_);
    // The comparison is with target_, not current_, so an input repeated in mid-transition doesn't
    // restart the animation.
    if (next == target_) {
        return;
    }
    // The new transition starts from what is on screen. If light to dark is reversed after 100 of
    // 200 ms, from_ becomes the half-blended theme; starting from the old target would make the
    // colours jump.
    transition_.stop();
    from_ = current_;
    target_ = next;
    const int duration = transitionDuration();
    if (duration == 0) {
        from_ = current_ = target_;
        Q_EMIT themeChanged();
        return;
    }
    transition_.setDuration(duration);
    transition_.start();
}

void ThemeController::finishTransition()
{
    if (transition_.state() == QAbstractAnimation::Running) {
        // Jumping to the end time fires valueChanged with 1.0, so the handler sets current_ and
        // emits; the check below then finds nothing left to do.
        transition_.setCurrentTime(transition_.duration());
    }
    if (!(current_ == target_)) {
        current_ = target_;
        Q_EMIT themeChanged();
    }
}

AppTheme ThemeController::serviceTheme() const
{
    const ColorScheme &scheme = current_.colorScheme;
    AppTheme theme;
    theme.error = scheme.error;
    theme.onError = scheme.onError;
    theme.secondary = scheme.secondary;
    theme.surface = scheme.surface;
    theme.surfaceContainerHighest = scheme.surfaceContainerHighest;
    return theme;
}

namespace {

QFont textStyle(int pixelSize, int weight)
{
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

} // namespace

QFont ThemeController::bodyLarge() const
{
    return textStyle(kBodyLargeSize, QFont::Normal);
}

QFont ThemeController::bodyMedium() const
{
    return textStyle(kBodyMediumSize, QFont::Normal);
}

QFont ThemeController::labelLarge() const
{
    return textStyle(kLabelLargeSize, current_.labelLargeWeight);
}

void ThemeController::setTextScale(qreal scale)
{
    if (qFuzzyCompare(textScale_, scale)) {
        return;
    }
    textScale_ = scale;
    Q_EMIT textScaleChanged();
}

QVariantMap ThemeController::colors() const
{
    QVariantMap map;
    for (const auto &[name, role] : ColorScheme::roles()) {
        // Each role is read through its member pointer, so a role added to ColorScheme::roles()
        // reaches QML without a change here.
        map.insert(name, current_.colorScheme.*role);
    }
    return map;
}

QVariantMap ThemeController::palette() const
{
    const AppPalette &p = AppPalette::of(current_);
    return {{QStringLiteral("success"), p.success},       {QStringLiteral("warning"), p.warning},
            {QStringLiteral("sentBubble"), p.sentBubble}, {QStringLiteral("onSentBubble"), p.onSentBubble},
            {QStringLiteral("emergency"), p.emergency},   {QStringLiteral("onEmergency"), p.onEmergency}};
}

} // namespace wendloper
