/*
 * Holds the accessibility values that screens bind to and emits `changed` when a value they read
 * may differ. One observer, registered with QAccessible on first use, passes platform changes on
 * to the settings objects, which join it on construction and leave it on destruction. Navigation
 * follows the platform until its setter is called.
 */
#include "platform/accessibility_settings.h"

#include <QAccessible>
#include <QPointer>
#include <QQmlEngine>

#include <vector>

namespace wendloper {

// QAccessible tells one list of observers when an assistive client connects or leaves; every
// settings object that follows the platform is told.
class AccessibilitySettings::Activation final : public QAccessible::ActivationObserver {
public:
    static Activation &instance()
    {
        static Activation *activation = [] {
            // Not deleted, so settings objects destroyed late in shutdown can still remove
            // themselves.
            auto *created = new Activation;
            QAccessible::installActivationObserver(created);
            return created;
        }();
        return *activation;
    }

    void add(AccessibilitySettings *settings) { followers_.push_back(settings); }
    void remove(AccessibilitySettings *settings) { std::erase(followers_, settings); }

    void accessibilityActiveChanged(bool) override
    {
        const std::vector<AccessibilitySettings *> followers = followers_;
        for (AccessibilitySettings *settings : followers) {
            // An object with a set value does not follow the platform, so its readers have nothing
            // to update.
            if (settings->overridden_ < 0) {
                Q_EMIT settings->changed();
            }
        }
    }

private:
    std::vector<AccessibilitySettings *> followers_;
};

AccessibilitySettings::AccessibilitySettings(QObject *parent) : QObject(parent)
{
    Activation::instance().add(this);
}

AccessibilitySettings::~AccessibilitySettings()
{
    Activation::instance().remove(this);
}

AccessibilitySettings *AccessibilitySettings::of(QQmlEngine &engine)
{
    // Finds the object that an earlier call created with the engine as its parent.
    auto *settings = engine.findChild<AccessibilitySettings *>(QString(), Qt::FindDirectChildrenOnly);
    return settings ? settings : new AccessibilitySettings(&engine);
}

bool AccessibilitySettings::accessibleNavigation() const
{
    // -1 follows the platform; 0 and 1 are a set false and true.
    return overridden_ < 0 ? QAccessible::isActive() : overridden_ == 1;
}

void AccessibilitySettings::setAccessibleNavigation(bool on)
{
    // Read before the override changes the answer. Setting the value the platform already reports
    // emits nothing, yet still stops following it.
    const bool before = accessibleNavigation();
    overridden_ = on ? 1 : 0;
    if (before != on) {
        Q_EMIT changed();
    }
}

void AccessibilitySettings::setBoldText(bool on)
{
    if (boldText_ != on) {
        boldText_ = on;
        Q_EMIT changed();
    }
}

void AccessibilitySettings::setTextScale(qreal scale)
{
    if (!qFuzzyCompare(textScale_, scale)) {
        textScale_ = scale;
        Q_EMIT changed();
    }
}

} // namespace wendloper
