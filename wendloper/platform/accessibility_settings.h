#pragma once

#include <QObject>

class QQmlEngine;

namespace wendloper {

// The platform's accessibility settings that screens follow: whether assistive navigation (a
// screen reader or switch access) is in use, whether the system asks for bold text and the
// factor texts are scaled by. Accessible navigation follows QAccessible while nothing set it;
// Qt reads no system bold-text setting, so it stays false unless set; the text scale is the one
// the appearance applies.
class AccessibilitySettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool accessibleNavigation READ accessibleNavigation WRITE setAccessibleNavigation NOTIFY changed)
    Q_PROPERTY(bool boldText READ boldText WRITE setBoldText NOTIFY changed)
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY changed)

public:
    explicit AccessibilitySettings(QObject *parent = nullptr);
    ~AccessibilitySettings() override;

    // The engine's settings, created on first use and owned by the engine.
    static AccessibilitySettings *of(QQmlEngine &engine);

    bool accessibleNavigation() const;
    // From now on the value set, not the platform's.
    void setAccessibleNavigation(bool on);
    bool boldText() const { return boldText_; }
    void setBoldText(bool on);
    qreal textScale() const { return textScale_; }
    void setTextScale(qreal scale);

Q_SIGNALS:
    void changed();

private:
    class Activation;
    friend class Activation;

    int overridden_ = -1;
    bool boldText_ = false;
    qreal textScale_ = 1.0;
};

} // namespace wendloper
