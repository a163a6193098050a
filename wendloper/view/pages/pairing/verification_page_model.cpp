/*
 * Supplies the verification page with its texts, code lines and button layout, and passes the
 * user's verdict on. QML writes fonts and sizes in, each write emits the shared `changed` signal,
 * and the derived values are computed afresh on every read. Confirming goes straight to the
 * request, while a mismatch goes to the embedded card.
 */
#include "view/pages/pairing/verification_page_model.h"

#include "l10n/generated/app_localizations.h"
#include "view/pages/pairing/pairing_card_model.h"

#include "core/async.h"
#include "features/social/nickname_rules.h"

#include <QFontMetricsF>
#include <QTextLayout>

namespace wendloper {

namespace {

constexpr double kCodeViewportMargin = 16;

} // namespace

VerificationPageModel::VerificationPageModel(QObject *parent) : QObject(parent)
{
    labelFont_.setPixelSize(14);
    codeFont_.setPixelSize(45);
    codeFont_.setWeight(QFont::DemiBold);
    codeFont_.setLetterSpacing(QFont::AbsoluteSpacing, 4.0);
}

void VerificationPageModel::setRequest(PeerConnectionRequest request, PairingCardModel *card)
{
    request_ = std::move(request);
    card_ = card;
    // Assigning a new notifier drops the previous one, so after a second call the earlier request
    // no longer triggers refresh().
    waitingWatch_ = request_.bindableWaiting().addNotifier([this] { refresh(); });
    failedWatch_ = request_.bindableFailed().addNotifier([this] { refresh(); });
    refresh();
}

void VerificationPageModel::setTexts(std::shared_ptr<const AppLocalizations> texts)
{
    texts_ = std::move(texts);
    Q_EMIT changed();
}

std::shared_ptr<const AppLocalizations> VerificationPageModel::texts() const
{
    // A lookup that succeeds is cached. The English fallback is not, so a model read before its
    // translations are available picks them up on a later call.
    if (!texts_) {
        texts_ = AppLocalizations::of(this);
    }
    return texts_ ? texts_ : lookupAppLocalizations(u"en");
}

void VerificationPageModel::refresh()
{
    // Stored before the signal, so bindings that re-read `working` get the new value.
    working_ = isWorking(request_);
    Q_EMIT changed();
}

QString VerificationPageModel::pageHint(const PeerConnectionRequest &request, const AppLocalizations &texts)
{
    // In person this hint stands alone, even for a legacy request. Otherwise a legacy request gets
    // its own hint first, then a blank line, then the usual one.
    if (request.inPerson()) {
        return texts.inPersonCompareHint();
    }
    const QString hint = texts.verifyPersonHint(wendl::isolatedNickname(request.name()));
    return request.legacy() ? texts.legacyPairingHint() + QStringLiteral("\n\n") + hint : hint;
}

QString VerificationPageModel::title() const
{
    return texts()->verifyPersonTitle(wendl::isolatedNickname(request_.name()));
}

QString VerificationPageModel::hint() const
{
    return pageHint(request_, *texts());
}

void VerificationPageModel::setLabelFont(const QFont &font)
{
    labelFont_ = font;
    Q_EMIT changed();
}

void VerificationPageModel::setCodeFont(const QFont &font)
{
    codeFont_ = font;
    Q_EMIT changed();
}

void VerificationPageModel::setRightToLeft(bool rightToLeft)
{
    rightToLeft_ = rightToLeft;
    Q_EMIT changed();
}

void VerificationPageModel::setPageWidth(double width)
{
    // An equal width emits nothing, so a binding that writes the same value back does not set off
    // another round.
    if (pageWidth_ != width) {
        pageWidth_ = width;
        Q_EMIT changed();
    }
}

void VerificationPageModel::setPageHeight(double height)
{
    if (pageHeight_ != height) {
        pageHeight_ = height;
        Q_EMIT changed();
    }
}

void VerificationPageModel::setCodeWidth(double width)
{
    if (codeWidth_ != width) {
        codeWidth_ = width;
        Q_EMIT changed();
    }
}

QStringList VerificationPageModel::codeLines() const
{
    const QFontMetricsF metrics(codeFont_);
    const double width = codeWidth_;
    // The fit is inclusive: at the default width of 368 a line measuring 368 stays whole. The
    // advance includes the font's letter spacing.
    return verificationCodeLines(request_.code(),
                                 [&](const QString &line) { return metrics.horizontalAdvance(line) <= width; });
}

double VerificationPageModel::minimumViewport() const
{
    // A digit box 54 high, for example, gives 54 + 16 = 70.
    return QFontMetricsF(codeFont_).boundingRect(QStringLiteral("8")).height() + kCodeViewportMargin;
}

double VerificationPageModel::labelHeight(const QString &label, double maxLineWidth) const
{
    QTextLayout layout(label, labelFont_);
    QTextOption option;
    option.setTextDirection(rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight);
    // A word wider than the line is broken instead of running past the edge, so long translations
    // are measured at their true height.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    double height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the height is read, since this call lays out the line and
        // decides where the next one starts. Two lines of 17 give 34.
        line.setLineWidth(maxLineWidth);
        height += line.height();
    }
    layout.endLayout();
    return height;
}

VerificationActionsMeasure VerificationPageModel::measure(double width, double height) const
{
    const std::shared_ptr<const AppLocalizations> t = texts();
    return measureVerificationActions(
        [this](const QString &label, double lineWidth) { return labelHeight(label, lineWidth); },
        t->verificationMatch(), t->verificationMismatch(), width, height);
}

VerificationLayout VerificationPageModel::layout() const
{
    // On the default page of 400 by 800 the actions are measured at 400 - 32 = 368 wide.
    // actionsHeight in the header subtracts the same 32, and the two must stay equal.
    return decideVerificationLayout(measure(pageWidth_ - 32, pageHeight_), minimumViewport(), pageHeight_);
}

void VerificationPageModel::confirm()
{
    // Ignores further taps while the request is working. The confirmation runs detached, so its
    // outcome shows up through the waiting and failed notifiers.
    if (working_) {
        return;
    }
    wendl::runDetached(request_.confirmVerification(), QStringLiteral("Confirming a verification code"));
}

void VerificationPageModel::mismatch()
{
    // The card pointer becomes null if the card is destroyed, and the tap then does nothing.
    if (working_ || !card_) {
        return;
    }
    card_->startMismatch();
}

} // namespace wendloper
