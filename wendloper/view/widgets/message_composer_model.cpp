/*
 * Turns the state of a message input bar into what it shows and allows, through free functions
 * that keep no state. The QML model stores the inputs, signals `changed` when one really differs
 * and works out the whole view again for each property read, so no cached result can go stale.
 * Sending and line breaks are asked for separately, with the composition state of that moment.
 */
#include "view/widgets/message_composer_model.h"

#include <QVariantList>

#include <algorithm>

namespace wendloper {

namespace {

constexpr double kCompactRoom = 200;
constexpr double kCompactHeight = 64;
constexpr double kHeightShare = 0.3;
constexpr double kMinHeight = 96;
constexpr double kMaxHeight = 180;
constexpr int kLines = 10;
constexpr int kCompactLines = 2;

} // namespace

ComposerView decideComposer(const ComposerInputs &in)
{
    ComposerView view;
    view.hasText = !in.draft.trimmed().isEmpty();
    // Text wins over recording, and a draft of spaces counts as empty, so it still offers the
    // recorder.
    view.records = !view.hasText && in.hasRecord;
    view.tooltipKey = view.records ? QStringLiteral("recordVoiceAction") : QStringLiteral("sendMessageAction");
    // While sending or disabled the action stays None, but the look is still set: "hi" during a
    // send gives a filled, inactive button with the progress icon.
    if (!in.isSending && in.enabled) {
        view.action = view.records   ? ComposerAction::Action::Record
                      : view.hasText ? ComposerAction::Action::Send
                                     : ComposerAction::Action::None;
    }
    view.actionEnabled = view.action != ComposerAction::Action::None;
    view.actionFilled = view.hasText;
    view.icon = in.isSending    ? ComposerAction::Icon::Progress
                : view.records ? ComposerAction::Icon::Microphone
                               : ComposerAction::Icon::Arrow;
    view.showsExpress = in.hasExpress;
    view.expressEnabled = in.hasExpress && in.enabled && !in.isSending;
    view.showsAttach = in.hasAttach;
    view.attachEnabled = in.hasAttach && !in.isAttaching;
    view.attachBusy = in.hasAttach && in.isAttaching;
    view.fieldEnabled = in.enabled;
    view.maximumLines = in.compact ? kCompactLines : kLines;
    return view;
}

bool composerSends(const QString &draft, bool isSending, bool enabled, bool fromKeyboard, bool composing)
{
    // These are the conditions under which decideComposer offers Send, so Enter and the button
    // agree.
    if (draft.trimmed().isEmpty() || isSending || !enabled) {
        return false;
    }
    return !(fromKeyboard && composing);
}

std::optional<NewlineEdit> insertComposerNewline(const QString &text, int selectionStart, int selectionEnd,
                                                 bool composing)
{
    if (composing) {
        return std::nullopt;
    }
    // A selection made backwards has its end before its start.
    int start = std::min(selectionStart, selectionEnd);
    int end = std::max(selectionStart, selectionEnd);
    if (start < 0 || end > text.size()) {
        start = end = int(text.size());
    }
    NewlineEdit edit;
    edit.text = text.left(start) + QLatin1Char('\n') + text.mid(end);
    // For "hello" with 1 to 3 selected the text becomes "h", a line break and "lo", with the caret
    // at 2.
    edit.caret = start + 1;
    return edit;
}

bool composerNeedsCompactLayout(double screenHeight, double keyboardInset, double topInset)
{
    // On a screen 640 high with a top inset of 24, a keyboard of 400 leaves 216 and the normal
    // layout; one of 420 leaves 196 and the compact one.
    return keyboardInset > 0 && screenHeight - keyboardInset - topInset < kCompactRoom;
}

double composerMaximumHeight(double screenHeight, bool compact)
{
    if (compact) {
        return kCompactHeight;
    }
    // A height of 400 gives 120, while 200 gives 60, raised to 96, and 800 gives 240, cut to 180.
    return std::clamp(screenHeight * kHeightShare, kMinHeight, kMaxHeight);
}

void MessageComposerModel::setDraft(const QString &draft)
{
    if (draft_ != draft) {
        draft_ = draft;
        Q_EMIT changed();
    }
}

void MessageComposerModel::set(bool &field, bool value)
{
    if (field != value) {
        field = value;
        Q_EMIT changed();
    }
}

ComposerView MessageComposerModel::view() const
{
    // The values are matched by position, so their order must stay that of the fields in
    // ComposerInputs; two swapped flags would still compile.
    return decideComposer(
        {draft_, hasRecord_, hasExpress_, hasAttach_, isAttaching_, isSending_, enabled_, compact_});
}

bool MessageComposerModel::sends(bool fromKeyboard, bool composing) const
{
    return composerSends(draft_, isSending_, enabled_, fromKeyboard, composing);
}

QVariantList MessageComposerModel::newline(const QString &text, int selectionStart, int selectionEnd,
                                           bool composing) const
{
    const std::optional<NewlineEdit> edit = insertComposerNewline(text, selectionStart, selectionEnd, composing);
    if (!edit) {
        return {};
    }
    return {edit->text, edit->caret};
}

} // namespace wendloper
