/*
 * Measures single words against the width left beside a row's paddings and controls, to decide
 * whether the row has to stack. A ReflowDecision gathers its QML inputs and the theme's fonts into
 * a ReflowContext, calls needsReflow and signals when the answer changes. Changes of the inputs,
 * the theme and the text scale lead to the same evaluate(), which starts from scratch.
 */
#include "view/widgets/common/reflow_tile.h"

#include "controller/theme_controller.h"

#include <QQmlEngine>
#include <QRegularExpression>
#include <QTextLayout>

namespace wendloper {

namespace {

// QFont::resolve keeps the attributes set on the own font and takes the others from the theme's.
QFont merged(const QFont &theme, const std::optional<QFont> &own)
{
    return own ? own->resolve(theme) : theme;
}

qreal trailingAllowance(const ReflowContext &context, const ReflowTrailing &trailing)
{
    switch (trailing.kind) {
    case ReflowTrailing::Kind::none:
        return 0;
    case ReflowTrailing::Kind::icon:
        return kReflowIconWidth;
    case ReflowTrailing::Kind::textButton:
        if (trailing.label) {
            return reflowTextWidth(context, trailing.label->text, merged(context.labelLarge, trailing.label->style)) +
                   kReflowTextButtonPadding;
        }
        return kReflowOtherTrailingWidth;
    case ReflowTrailing::Kind::other:
        return kReflowOtherTrailingWidth;
    }
    return kReflowOtherTrailingWidth;
}

// Whether one word of `text` is wider than `available`; stops at the first such word.
bool hasWordWiderThan(const ReflowContext &context, const ReflowText &text, const QFont &themeStyle,
                      qreal available)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    const QFont style = merged(themeStyle, text.style);
    // A line can break at whitespace, so "Add new friend" is measured as three words and the
    // text's full length does not matter.
    const QStringList words = text.text.split(whitespace);
    for (const QString &word : words) {
        if (reflowTextWidth(context, word, style) > available) {
            return true;
        }
    }
    return false;
}

} // namespace

qreal reflowTextWidth(const ReflowContext &context, const QString &text, const QFont &style)
{
    QFont scaled = style;
    // pixelSize() is -1 for a font sized in points, which is then scaled in points instead. A 14
    // pixel font at scale 1.3 gives 18.2, rounded to 18; the minimum of 1 is needed because Qt
    // rejects a pixel size of 0.
    if (scaled.pixelSize() > 0) {
        scaled.setPixelSize(qMax(1, qRound(scaled.pixelSize() * context.textScale)));
    } else {
        scaled.setPointSizeF(scaled.pointSizeF() * context.textScale);
    }
    QTextLayout layout(text, scaled);
    QTextOption option;
    option.setTextDirection(context.direction);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    qreal width = 0;
    if (line.isValid()) {
        // The line takes as many columns as the text has characters, so the natural width covers
        // the whole text.
        line.setNumColumns(int(text.size()));
        width = line.naturalTextWidth();
    }
    layout.endLayout();
    return width;
}

bool needsReflow(const ReflowContext &context, const std::optional<ReflowText> &title,
                 const std::optional<ReflowText> &subtitle, bool hasLeading, const ReflowTrailing &trailing,
                 qreal maxWidth, qreal endPadding)
{
    // With maxWidth 360, end padding 16, a leading control and an icon, 360 - 16 - 16 - 56 - 40
    // leaves 232; a word exactly 232 wide still fits.
    const qreal available = maxWidth - kReflowStartPadding - endPadding - (hasLeading ? kReflowLeadingWidth : 0) -
                            trailingAllowance(context, trailing);
    if (title && hasWordWiderThan(context, *title, context.bodyLarge, available)) {
        return true;
    }
    return subtitle && hasWordWiderThan(context, *subtitle, context.bodyMedium, available);
}

ReflowDecision::ReflowDecision(QObject *parent) : QObject(parent)
{
    connect(this, &ReflowDecision::inputsChanged, this, &ReflowDecision::evaluate);
}

void ReflowDecision::componentComplete()
{
    // An object made outside QML has no engine and is evaluated with the default context.
    if (QQmlEngine *engine = qmlEngine(this)) {
        setTheme(ThemeController::of(*engine));
    } else {
        evaluate();
    }
}

void ReflowDecision::setTheme(ThemeController *theme)
{
    if (theme_) {
        // The theme is not owned. Without this the old theme would go on triggering evaluate()
        // after a switch.
        disconnect(theme_, nullptr, this, nullptr);
    }
    theme_ = theme;
    if (theme_) {
        connect(theme_, &ThemeController::themeChanged, this, &ReflowDecision::evaluate);
        connect(theme_, &ThemeController::textScaleChanged, this, &ReflowDecision::evaluate);
    }
    evaluate();
}

void ReflowDecision::evaluate()
{
    ReflowContext context;
    if (theme_) {
        context = {theme_->bodyLarge(), theme_->bodyMedium(), theme_->labelLarge(), Qt::LeftToRight,
                   theme_->textScale()};
    }
    context.direction = rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight;
    std::optional<ReflowText> title;
    if (titleIsText_) {
        title = ReflowText{title_, std::nullopt};
    }
    std::optional<ReflowText> subtitle;
    if (hasSubtitle_) {
        subtitle = ReflowText{subtitle_, std::nullopt};
    }
    ReflowTrailing trailing;
    if (trailing_ == QLatin1String("icon")) {
        trailing.kind = ReflowTrailing::Kind::icon;
    } else if (trailing_ == QLatin1String("textButton")) {
        trailing.kind = ReflowTrailing::Kind::textButton;
        trailing.label = ReflowText{trailingLabel_, std::nullopt};
    } else if (trailing_ != QLatin1String("none")) {
        trailing.kind = ReflowTrailing::Kind::other;
    }
    const bool reflowed = needsReflow(context, title, subtitle, hasLeading_, trailing, maxWidth_, endPadding_);
    // Bindings on reflowed are not run again for an input that leaves the decision as it was.
    if (reflowed != reflowed_) {
        reflowed_ = reflowed;
        Q_EMIT reflowedChanged();
    }
}

} // namespace wendloper
