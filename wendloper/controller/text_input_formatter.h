#pragma once

#include <QString>

#include <algorithm>
#include <functional>

namespace wendloper {

enum class TextAffinity { upstream, downstream };

// A selection by its base (where it started) and extent (where it ends); both are UTF-16
// offsets, negative when there is none.
struct TextSelection {
    qsizetype baseOffset = -1;
    qsizetype extentOffset = -1;
    TextAffinity affinity = TextAffinity::downstream;
    bool isDirectional = false;

    qsizetype start() const { return std::min(baseOffset, extentOffset); }
    qsizetype end() const { return std::max(baseOffset, extentOffset); }

    friend bool operator==(const TextSelection &, const TextSelection &) = default;
};

// The range an input method is composing; none when either end is negative.
struct TextRange {
    qsizetype start = -1;
    qsizetype end = -1;

    friend bool operator==(const TextRange &, const TextRange &) = default;
};

// The state of a text field: its text, selection and composing range.
struct TextEditingValue {
    QString text;
    TextSelection selection;
    TextRange composing;

    // An input method is composing: both ends are at least 0 and differ.
    bool composingActive() const
    {
        return composing.start >= 0 && composing.end >= 0 && composing.start != composing.end;
    }

    friend bool operator==(const TextEditingValue &, const TextEditingValue &) = default;
};

// Keeps what the user types within one text rule while they type. An active composition is never
// rewritten; otherwise a text the rule changes is replaced by its projection, the caret and
// selection follow the text before them, and the adjusted callback tells the screen.
class TextInputFormatter {
public:
    explicit TextInputFormatter(std::function<void()> adjusted);
    virtual ~TextInputFormatter() = default;

    TextEditingValue formatEditUpdate(const TextEditingValue &oldValue,
                                      const TextEditingValue &newValue) const;

    // The text the field keeps for `text`.
    virtual QString project(const QString &text) const = 0;

private:
    qsizetype mapOffset(qsizetype offset, const QString &text, qsizetype projectedLength) const;

    std::function<void()> adjusted_;
};

} // namespace wendloper
