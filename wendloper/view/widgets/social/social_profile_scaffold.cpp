/*
 * Measures a title by laying it out as text and decides whether it stays in the toolbar. The
 * layout is not cached: each read of a derived property computes it anew from the current inputs,
 * and the setters announce a change through one shared signal.
 */
#include "view/widgets/social/social_profile_scaffold.h"

#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace wendloper {

namespace {

constexpr qreal kTitleLargeSize = 22;
constexpr qreal kToolbarHeight = 56;

} // namespace

// With 360 available and a back button the title gets 360 - 32 - 56 = 272.
qreal scaffoldTitleWidth(qreal availableWidth, bool backButton)
{
    return std::max<qreal>(1, availableWidth - 32 - (backButton ? 56 : 0));
}

ScaffoldTitleLayout decideScaffoldTitle(const ScaffoldTitleInput &input)
{
    const qreal height = input.measuredHeight + 16;
    // A title 50 high needs 66, more than the toolbar's 56. On an 800 by 400 screen it moves to
    // the body; on 400 by 800 without padding, 48 + 66 + 32 = 146 fits, so it stays and the
    // toolbar grows to 66.
    const bool moved = input.lines > 1 || (height > kToolbarHeight && input.availableWidth > input.availableHeight) ||
                       48 + height + 32 > input.availableHeight - input.verticalPadding;
    if (moved) {
        return {true, kToolbarHeight};
    }
    return {false, std::max(kToolbarHeight, height)};
}

QFont scaffoldTitleFont(qreal textScale)
{
    QFont font;
    // Qt requires a positive pixel size, so a tiny or zero scale still gives 1.
    font.setPixelSize(std::max(1, qRound(kTitleLargeSize * textScale)));
    font.setWeight(QFont::Normal);
    return font;
}

ScaffoldTitleLayout SocialProfileScaffoldLayout::layout() const
{
    QTextLayout text(title_, scaffoldTitleFont(scale_));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight);
    text.setTextOption(option);
    const qreal width = scaffoldTitleWidth(width_, back_);
    text.beginLayout();
    int lines = 0;
    qreal height = 0;
    for (QTextLine line = text.createLine(); line.isValid(); line = text.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        ++lines;
    }
    text.endLayout();
    // A layout without lines counts as one line.
    return decideScaffoldTitle({std::max(1, lines), height, width_, height_, padding_});
}

// Signals only on a real change, so a binding that writes the same value again does not cause
// another measurement.
template <typename T> void SocialProfileScaffoldLayout::update(T &field, const T &value)
{
    if (field != value) {
        field = value;
        Q_EMIT inputChanged();
    }
}

void SocialProfileScaffoldLayout::setTitle(const QString &value) { update(title_, value); }
void SocialProfileScaffoldLayout::setAvailableWidth(qreal value) { update(width_, value); }
void SocialProfileScaffoldLayout::setAvailableHeight(qreal value) { update(height_, value); }
void SocialProfileScaffoldLayout::setVerticalPadding(qreal value) { update(padding_, value); }
void SocialProfileScaffoldLayout::setBackButton(bool value) { update(back_, value); }
void SocialProfileScaffoldLayout::setTextScale(qreal value) { update(scale_, value); }
void SocialProfileScaffoldLayout::setRightToLeft(bool value) { update(rightToLeft_, value); }

} // namespace wendloper
