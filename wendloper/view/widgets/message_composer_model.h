#pragma once

// The rules of the message input bar shared by the conversation screens: which action the one
// action button takes, what it shows, when keyboard Enter sends, where Shift+Enter puts its line
// break, and the compact layout and height limits on a nearly hidden screen.

#include <QObject>
#include <QVariantList>

#include <optional>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

class AppLocalizations;

// The action button's look and action, as QML names them (ComposerAction.Record).
class ComposerAction : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ComposerAction only names the composer's actions")

public:
    enum class Action { None, Record, Send };
    Q_ENUM(Action)
    enum class Icon { Progress, Microphone, Arrow };
    Q_ENUM(Icon)
};

struct ComposerInputs {
    QString draft;
    bool hasRecord = false;
    bool hasExpress = false;
    bool hasAttach = false;
    bool isAttaching = false;
    bool isSending = false;
    bool enabled = true;
    bool compact = false;
};

struct ComposerView {
    bool hasText = false;
    bool records = false;
    // "recordVoiceAction" or "sendMessageAction".
    QString tooltipKey;
    ComposerAction::Action action = ComposerAction::Action::None;
    ComposerAction::Icon icon = ComposerAction::Icon::Arrow;
    bool actionEnabled = false;
    // Filled with the primary colour while the draft has text.
    bool actionFilled = false;
    bool showsExpress = false;
    bool expressEnabled = false;
    bool showsAttach = false;
    bool attachEnabled = false;
    bool attachBusy = false;
    bool fieldEnabled = true;
    int maximumLines = 10;
};

ComposerView decideComposer(const ComposerInputs &inputs);

// Whether `_send` goes ahead: a draft with text, no send under way, enabled, and from the
// keyboard not while an input-method composition is open (that Enter confirms it).
bool composerSends(const QString &draft, bool isSending, bool enabled, bool fromKeyboard, bool composing);

struct NewlineEdit {
    QString text;
    int caret = 0;
};
// Shift+Enter: the selection (or a caret at the end when it is not valid) replaced by "\n",
// the caret right after it; none while a composition is open.
std::optional<NewlineEdit> insertComposerNewline(const QString &text, int selectionStart, int selectionEnd,
                                                 bool composing);

// The keyboard is open and less than 200 logical pixels are left above it, below the status bar.
bool composerNeedsCompactLayout(double screenHeight, double keyboardInset, double topInset);
// 64 when compact; else 30 % of the screen height within 96 to 180.
double composerMaximumHeight(double screenHeight, bool compact);

// The thin QML face of the rules above: the composer binds its inputs and reads the view.
class MessageComposerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY changed)
    Q_PROPERTY(bool hasRecord MEMBER hasRecord_ WRITE setHasRecord NOTIFY changed)
    Q_PROPERTY(bool hasExpress MEMBER hasExpress_ WRITE setHasExpress NOTIFY changed)
    Q_PROPERTY(bool hasAttach MEMBER hasAttach_ WRITE setHasAttach NOTIFY changed)
    Q_PROPERTY(bool isAttaching MEMBER isAttaching_ WRITE setIsAttaching NOTIFY changed)
    Q_PROPERTY(bool isSending MEMBER isSending_ WRITE setIsSending NOTIFY changed)
    Q_PROPERTY(bool enabled MEMBER enabled_ WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(bool compact MEMBER compact_ WRITE setCompact NOTIFY changed)
    Q_PROPERTY(QString tooltipKey READ tooltipKey NOTIFY changed)
    Q_PROPERTY(wendloper::ComposerAction::Action action READ action NOTIFY changed)
    Q_PROPERTY(wendloper::ComposerAction::Icon icon READ icon NOTIFY changed)
    Q_PROPERTY(bool actionEnabled READ actionEnabled NOTIFY changed)
    Q_PROPERTY(bool actionFilled READ actionFilled NOTIFY changed)
    Q_PROPERTY(bool showsExpress READ showsExpress NOTIFY changed)
    Q_PROPERTY(bool expressEnabled READ expressEnabled NOTIFY changed)
    Q_PROPERTY(bool showsAttach READ showsAttach NOTIFY changed)
    Q_PROPERTY(bool attachEnabled READ attachEnabled NOTIFY changed)
    Q_PROPERTY(bool attachBusy READ attachBusy NOTIFY changed)
    Q_PROPERTY(int maximumLines READ maximumLines NOTIFY changed)

public:
    using QObject::QObject;

    QString draft() const { return draft_; }
    void setDraft(const QString &draft);
    void setHasRecord(bool value) { set(hasRecord_, value); }
    void setHasExpress(bool value) { set(hasExpress_, value); }
    void setHasAttach(bool value) { set(hasAttach_, value); }
    void setIsAttaching(bool value) { set(isAttaching_, value); }
    void setIsSending(bool value) { set(isSending_, value); }
    void setEnabled(bool value) { set(enabled_, value); }
    void setCompact(bool value) { set(compact_, value); }

    QString tooltipKey() const { return view().tooltipKey; }
    ComposerAction::Action action() const { return view().action; }
    ComposerAction::Icon icon() const { return view().icon; }
    bool actionEnabled() const { return view().actionEnabled; }
    bool actionFilled() const { return view().actionFilled; }
    bool showsExpress() const { return view().showsExpress; }
    bool expressEnabled() const { return view().expressEnabled; }
    bool showsAttach() const { return view().showsAttach; }
    bool attachEnabled() const { return view().attachEnabled; }
    bool attachBusy() const { return view().attachBusy; }
    int maximumLines() const { return view().maximumLines; }

    Q_INVOKABLE bool sends(bool fromKeyboard, bool composing) const;
    // The new text and caret as [text, caret]; empty while composing.
    Q_INVOKABLE QVariantList newline(const QString &text, int selectionStart, int selectionEnd, bool composing) const;
    Q_INVOKABLE static bool needsCompactLayout(double screenHeight, double keyboardInset, double topInset)
    {
        return composerNeedsCompactLayout(screenHeight, keyboardInset, topInset);
    }
    Q_INVOKABLE static double maximumHeight(double screenHeight, bool compact)
    {
        return composerMaximumHeight(screenHeight, compact);
    }

Q_SIGNALS:
    void changed();

private:
    ComposerView view() const;
    void set(bool &field, bool value);

    QString draft_;
    bool hasRecord_ = false;
    bool hasExpress_ = false;
    bool hasAttach_ = false;
    bool isAttaching_ = false;
    bool isSending_ = false;
    bool enabled_ = true;
    bool compact_ = false;
};

} // namespace wendloper
