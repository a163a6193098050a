#pragma once

// The text of a moment being written and what the draft view shows around it: the status line,
// and whether the fields and the share button take input.

#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

class AppLocalizations;

// A moment text that satisfies the publication body's rules; made only by `prepare`.
class MomentDraftText {
public:
    static constexpr qsizetype kMaxRawCodeUnits = 2048;
    static constexpr qsizetype kMaxGraphemes = 700;
    static constexpr qsizetype kMaxLines = 13;
    static constexpr qsizetype kMaxUtf8Bytes = 2048;

    // FormatError "Oversized moment draft" for more than 2048 UTF-16 code units (before any
    // cleaning); "Invalid moment draft text" when the cleaned text is empty or too long.
    static MomentDraftText prepare(const QString &text);

    const QString &text() const { return text_; }

private:
    explicit MomentDraftText(QString text) : text_(std::move(text)) {}
    QString text_;
};

// `prepare`, or none for a format error; other errors pass on.
std::optional<MomentDraftText> prepareMomentDraft(const QString &text);

struct MomentTextDraftInputs {
    QString text;
    bool enabled = false;
    bool busy = false;
    // The page's hint, shown while not enabled.
    QString hint;
    std::optional<QString> firstRecipient;
};

struct MomentTextDraftLook {
    bool interactive = false;
    bool hasRecipients = false;
    bool draftValid = false;
    // Empty when none.
    QString status;
    bool shareEnabled = false;
};

MomentTextDraftLook decideMomentTextDraft(const MomentTextDraftInputs &inputs, const AppLocalizations &texts);

} // namespace wendloper
