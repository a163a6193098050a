#pragma once

#include "controller/text_input_formatter.h"

namespace wendloper {

// The nickname fields of the login and the settings profile: at most 40 UTF-16 code units of
// sanitized nickname, keeping one trailing space so that two words can be typed.
class NicknameInputFormatter : public TextInputFormatter {
public:
    static constexpr qsizetype maxCodeUnits = 40;

    using TextInputFormatter::TextInputFormatter;

    QString project(const QString &text) const override;
};

} // namespace wendloper
