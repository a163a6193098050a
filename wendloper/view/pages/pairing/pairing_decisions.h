#pragma once

// What the pairing card, the verification page and the verification badge show, as pure
// functions of a request's state and of measured sizes.

#include "transport/ports/peer_connection_request.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace wendloper {

class AppLocalizations;

// Neither comparing codes nor sent by this device, and no in-person code to approve.
bool isIncomingConsent(const PeerConnectionRequest &request);
// An action was started and has not failed.
bool isWorking(const PeerConnectionRequest &request);

struct PairingCardOptions {
    bool showCode = true;
    bool showActions = true;
    bool showHeader = true;
    // Replaces the hint the card would choose.
    std::optional<QString> hint;
};

// The card's actions, as QML names them (PairingActions.Conversation): none, the three-button row
// (block, ignore, start the conversation), or the waiting line, the consent button and the button
// row.
class PairingActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("PairingActions only names the actions of a pairing card")

public:
    enum class Kind { None, Conversation, List };
    Q_ENUM(Kind)
};

struct PairingCardView {
    using Actions = PairingActions::Kind;

    bool header = false;
    bool avatar = false;
    QString title;
    // 0: no limit.
    int titleMaxLines = 0;
    bool code = false;
    // The hint line under the title (or in the folded explanation).
    QString hint;
    bool hintLine = false;
    bool explanation = false;
    bool failure = false;
    bool waitingLine = false;
    Actions actions = Actions::None;
    bool consentAction = false;
    // "cancel" or "ignoreConversation".
    QString rejectKey;
    bool block = false;
    bool compareButtons = false;
};

QString pairingCardHint(const PeerConnectionRequest &request, const AppLocalizations &texts);
PairingCardView decidePairingCard(const PeerConnectionRequest &request, bool working, bool failed,
                                  const PairingCardOptions &options, const AppLocalizations &texts);

// The three-button row stacks once 128 plus the labels' widths exceed the width it gets.
bool conversationActionsStacked(double blockWidth, double ignoreWidth, double startWidth, double available);

// The answers of the mismatch dialog.
enum class MismatchAnswer { dismissed, cancel, reset, block };
MismatchAnswer parseMismatchAnswer(const QString &answer);

// The code with a space after its third digit when it has six.
QString verificationCodeText(const QString &code);
// The shown text on one line when it fits, else lines of at most three characters that fit.
QStringList verificationCodeLines(const QString &code, const std::function<bool(const QString &line)> &fits);
// Each character on its own, for screen readers.
QString spokenVerificationCode(const QString &code);

struct VerificationActionsMeasure {
    double height = 0;
    bool sideBySide = false;
};
// `textHeight(label, maxLineWidth)` is the laid-out height of a label's text.
VerificationActionsMeasure
measureVerificationActions(const std::function<double(const QString &label, double maxLineWidth)> &textHeight,
                           const QString &match, const QString &differ, double width, double height);

struct VerificationLayout {
    // The actions stay fixed below the scrolling content; else the whole page scrolls.
    bool fixedActions = false;
    bool sideBySide = false;
};
VerificationLayout decideVerificationLayout(const VerificationActionsMeasure &measure, double minimumViewport,
                                            double pageHeight);

struct VerificationStatusView {
    bool shown = false;
    bool verified = false;
    // "verificationSent", "verifiedContact" or "unverifiedContact".
    QString labelKey;
};
VerificationStatusView decideVerificationStatus(bool knownIdentity, bool pending, bool verified);

// The verification offer is made only to a peer that can take secure traffic and has none pending.
bool verificationOffered(bool secureReady, bool pending);

} // namespace wendloper
