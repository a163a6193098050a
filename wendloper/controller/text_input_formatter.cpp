/*
 * Runs each edit through the subclass's project() and, only when that changes the text, rebuilds
 * the value by projecting the prefix before each selection end.
 */
#include "controller/text_input_formatter.h"

namespace wendloper {

TextInputFormatter::TextInputFormatter(std::function<void()> adjusted)
    : adjusted_(std::move(adjusted))
{
}

TextEditingValue TextInputFormatter::formatEditUpdate(const TextEditingValue &,
                                                      const TextEditingValue &newValue) const
{
    if (newValue.composingActive()) {
        return newValue;
    }
    const QString projected = project(newValue.text);
    if (projected == newValue.text) {
        return newValue;
    }
    if (adjusted_) {
        adjusted_();
    }
    // The composing range stays at its default of -1, so no stale offsets into the unprojected
    // text survive.
    TextEditingValue kept;
    kept.text = projected;
    kept.selection = newValue.selection;
    kept.selection.baseOffset =
        mapOffset(newValue.selection.baseOffset, newValue.text, projected.size());
    kept.selection.extentOffset =
        mapOffset(newValue.selection.extentOffset, newValue.text, projected.size());
    return kept;
}

qsizetype TextInputFormatter::mapOffset(qsizetype offset, const QString &text,
                                        qsizetype projectedLength) const
{
    // A missing offset becomes the end of the projected text.
    if (offset < 0) {
        return projectedLength;
    }
    const qsizetype clamped = std::clamp<qsizetype>(offset, 0, text.size());
    // With a rule that drops digits, offset 2 in "a1b" projects "a1" to "a", giving 1. The cap
    // matters when a prefix projects longer than the whole text.
    return std::min(project(text.left(clamped)).size(), projectedLength);
}

} // namespace wendloper
