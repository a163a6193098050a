/*
 * Sorts requests by stage and direction: isIncomingConsent() picks out those that get the
 * explanation and the three-button row, while the others get a hint line and the button list. Text
 * is measured by callbacks passed in, so nothing here needs a font or a window. For the
 * verification page, measureVerificationActions() comes first and decideVerificationLayout() takes
 * its result.
 */
#include "view/pages/pairing/pairing_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "view/pages/chat/chat_page_decisions.h"

#include <algorithm>

namespace wendloper {

namespace {

constexpr double kConversationActionsReserve = 128;
constexpr double kActionGap = 8;
// Taken off a button's width to get the line width of its text; the vertical inset is added to the
// text's height in the same way.
constexpr double kActionTextInset = 32;
constexpr double kActionVerticalInset = 24;
constexpr double kActionMinimumHeight = 56;
constexpr int kCodeGroup = 3;

} // namespace

bool isIncomingConsent(const PeerConnectionRequest &request)
{
    return !request.inCompareStage() && !request.outgoing() && !request.inPerson();
}

bool isWorking(const PeerConnectionRequest &request)
{
    // Waiting is set as an action starts and cleared when it fails, while busy ends silently
    // after the last signal, so waiting alone follows both.
    return request.waiting();
}

QString pairingCardHint(const PeerConnectionRequest &request, const AppLocalizations &texts)
{
    // Tested first, so an in-person request keeps its own hint in the compare stage too. The
    // legacy text is added only when codes are compared.
    if (request.inPerson()) {
        return texts.inPersonCompareHint();
    }
    if (!request.inCompareStage()) {
        return request.outgoing() ? texts.conversationOutgoingHint() : texts.conversationConsentHint();
    }
    if (request.legacy()) {
        return texts.legacyPairingHint() + QStringLiteral("\n\n") + texts.pairingInstructions();
    }
    return texts.pairingInstructions();
}

// There are three outcomes: no actions, the three-button row for an idle incoming request, or the
// list for everything else. An incoming request that starts working moves from the row to the
// list, which then offers "cancel" and block beside the waiting line.
PairingCardView decidePairingCard(const PeerConnectionRequest &request, bool working, bool failed,
                                  const PairingCardOptions &options, const AppLocalizations &texts)
{
    const bool compare = request.inCompareStage();
    const bool incoming = isIncomingConsent(request);
    PairingCardView view;
    view.header = options.showHeader;
    view.avatar = options.showHeader && incoming;
    view.title = connectionRequestTitle(request, texts);
    view.titleMaxLines = incoming ? 3 : 0;
    view.code = compare && options.showCode;
    view.hint = options.hint.value_or(pairingCardHint(request, texts));
    view.hintLine = !incoming;
    view.explanation = incoming;
    view.failure = failed;
    if (!options.showActions) {
        view.waitingLine = working;
        return view;
    }
    if (incoming && !working) {
        view.actions = PairingCardView::Actions::Conversation;
        return view;
    }
    view.actions = PairingCardView::Actions::List;
    view.waitingLine = working;
    // Idle incoming requests have already returned above, so this is true only for an in-person
    // request that the other side sent. The same case alone gets "ignoreConversation" below.
    view.consentAction = !working && !compare && !request.outgoing();
    view.rejectKey = working || compare || request.outgoing() ? QStringLiteral("cancel")
                                                               : QStringLiteral("ignoreConversation");
    view.block = !compare;
    view.compareButtons = compare && !working;
    return view;
}

bool conversationActionsStacked(double blockWidth, double ignoreWidth, double startWidth, double available)
{
    // Labels of 60, 50 and 90 need 328 with the reserve: they stack at a width of 320 and stay in
    // a row at exactly 328.
    return kConversationActionsReserve + blockWidth + ignoreWidth + startWidth > available;
}

MismatchAnswer parseMismatchAnswer(const QString &answer)
{
    if (answer == u"block") {
        return MismatchAnswer::block;
    }
    if (answer == u"reset") {
        return MismatchAnswer::reset;
    }
    if (answer == u"cancel") {
        return MismatchAnswer::cancel;
    }
    // An empty or unknown answer counts as dismissed.
    return MismatchAnswer::dismissed;
}

QString verificationCodeText(const QString &code)
{
    if (code.size() != 2 * kCodeGroup) {
        return code;
    }
    return code.left(kCodeGroup) + QLatin1Char(' ') + code.mid(kCodeGroup);
}

QStringList verificationCodeLines(const QString &code, const std::function<bool(const QString &line)> &fits)
{
    const QString shown = verificationCodeText(code);
    if (fits(shown)) {
        return {shown};
    }
    QStringList lines;
    QString line;
    for (const QChar character : code) {
        const QString longer = line + character;
        // An empty line takes its character even if that does not fit, so no blank line is
        // produced and no character is lost. With "123456", room for two characters gives "12",
        // "34", "56"; with more room the limit of three gives "123", "456".
        if (line.isEmpty() || (fits(longer) && line.size() < kCodeGroup)) {
            line = longer;
        } else {
            lines.append(line);
            line = QString(character);
        }
    }
    if (!line.isEmpty()) {
        lines.append(line);
    }
    return lines;
}

QString spokenVerificationCode(const QString &code)
{
    QStringList characters;
    for (const QChar character : code) {
        characters.append(QString(character));
    }
    return characters.join(QLatin1Char(' '));
}

VerificationActionsMeasure
measureVerificationActions(const std::function<double(const QString &label, double maxLineWidth)> &textHeight,
                           const QString &match, const QString &differ, double width, double height)
{
    const auto labelHeight = [&](const QString &label, double at) {
        // Keeps the line width positive on very narrow pages: a button 26 wide would otherwise
        // leave -6 for its text.
        const double lineWidth = std::max(1.0, at - kActionTextInset);
        return std::max(kActionMinimumHeight, textHeight(label, lineWidth) + kActionVerticalInset);
    };
    const double stacked = kActionGap + labelHeight(match, width) + labelHeight(differ, width);
    const double half = (width - kActionGap) / 2;
    const double side = std::max(labelHeight(match, half), labelHeight(differ, half));
    // Side by side is chosen only when the stacked buttons would take more than half the height
    // and the row is really lower. With text 20 high each button is 56, so stacked is 120 and side
    // 56: a height of 230 gives the row, 240 the stack. Labels that wrap so much at half width
    // that the row reaches the stacked height stay stacked.
    if (height < 2 * stacked && side < stacked) {
        return {side, true};
    }
    return {stacked, false};
}

VerificationLayout decideVerificationLayout(const VerificationActionsMeasure &measure, double minimumViewport,
                                            double pageHeight)
{
    // With actions 56 high and a minimum viewport of 200, they are fixed from a page height of 288
    // upwards. Below that the measured arrangement is dropped and the buttons are stacked.
    if (measure.height + 32 + minimumViewport <= pageHeight) {
        return {true, measure.sideBySide};
    }
    return {false, false};
}

VerificationStatusView decideVerificationStatus(bool knownIdentity, bool pending, bool verified)
{
    if (!knownIdentity) {
        return {};
    }
    // Pending decides the label even for a verified contact, but the verified mark is still passed
    // on. An unknown identity has already returned a hidden view with an empty key.
    if (pending) {
        return {true, verified, QStringLiteral("verificationSent")};
    }
    return verified ? VerificationStatusView{true, true, QStringLiteral("verifiedContact")}
                    : VerificationStatusView{true, false, QStringLiteral("unverifiedContact")};
}

bool verificationOffered(bool secureReady, bool pending)
{
    return secureReady && !pending;
}

} // namespace wendloper
