#pragma once

#include <QFont>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace wendloper {

class ThemeController;

// What a row measures its words with: the theme's styles, the text direction and the text scale.
struct ReflowContext {
    QFont bodyLarge;
    QFont bodyMedium;
    QFont labelLarge;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    qreal textScale = 1.0;
};

// A title or subtitle that is a text: its plain string and its own style, merged over the theme's.
struct ReflowText {
    QString text;
    std::optional<QFont> style;
};

// The row's trailing control, as far as its width allowance goes.
struct ReflowTrailing {
    enum class Kind { none, icon, textButton, other };
    Kind kind = Kind::none;
    // A text button's label when its child is a text; none makes it count as any other control.
    std::optional<ReflowText> label;
};

inline constexpr qreal kReflowStartPadding = 16;
inline constexpr qreal kReflowEndPadding = 16;
inline constexpr qreal kReflowLeadingWidth = 56;
inline constexpr qreal kReflowIconWidth = 40;
inline constexpr qreal kReflowOtherTrailingWidth = 84;
inline constexpr qreal kReflowTextButtonPadding = 48;

// The width a text takes on one line with no limit, in that style, direction and scale.
qreal reflowTextWidth(const ReflowContext &context, const QString &text, const QFont &style);

// Whether a row must stack its leading and trailing controls around its texts: true as soon as
// one word of the title (large body) or subtitle (medium body) is strictly wider than the width
// left for text. A title or subtitle that is not a text (none) never causes it.
bool needsReflow(const ReflowContext &context, const std::optional<ReflowText> &title,
                 const std::optional<ReflowText> &subtitle, bool hasLeading, const ReflowTrailing &trailing,
                 qreal maxWidth, qreal endPadding = kReflowEndPadding);

// The decision for one QML row: follows the row's inputs and the engine's theme (its styles and
// text scale) and publishes `reflowed`.
class ReflowDecision : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString title MEMBER title_ NOTIFY inputsChanged)
    Q_PROPERTY(bool titleIsText MEMBER titleIsText_ NOTIFY inputsChanged)
    Q_PROPERTY(QString subtitle MEMBER subtitle_ NOTIFY inputsChanged)
    Q_PROPERTY(bool hasSubtitle MEMBER hasSubtitle_ NOTIFY inputsChanged)
    Q_PROPERTY(bool hasLeading MEMBER hasLeading_ NOTIFY inputsChanged)
    // "none", "icon", "textButton" or "other".
    Q_PROPERTY(QString trailing MEMBER trailing_ NOTIFY inputsChanged)
    Q_PROPERTY(QString trailingLabel MEMBER trailingLabel_ NOTIFY inputsChanged)
    Q_PROPERTY(qreal maxWidth MEMBER maxWidth_ NOTIFY inputsChanged)
    Q_PROPERTY(qreal endPadding MEMBER endPadding_ NOTIFY inputsChanged)
    Q_PROPERTY(bool rightToLeft MEMBER rightToLeft_ NOTIFY inputsChanged)
    Q_PROPERTY(bool reflowed READ reflowed NOTIFY reflowedChanged)

public:
    explicit ReflowDecision(QObject *parent = nullptr);

    void classBegin() override {}
    void componentComplete() override;
    // Measures with this theme; without one, with default styles at scale 1.
    void setTheme(ThemeController *theme);

    bool reflowed() const { return reflowed_; }

Q_SIGNALS:
    void inputsChanged();
    void reflowedChanged();

private:
    void evaluate();

    ThemeController *theme_ = nullptr;
    QString title_;
    bool titleIsText_ = true;
    QString subtitle_;
    bool hasSubtitle_ = false;
    bool hasLeading_ = false;
    QString trailing_ = QStringLiteral("none");
    QString trailingLabel_;
    qreal maxWidth_ = 0;
    qreal endPadding_ = kReflowEndPadding;
    bool rightToLeft_ = false;
    bool reflowed_ = false;
};

} // namespace wendloper
