#pragma once

#include "controller/text_input_formatter.h"

namespace wendloper {

// The avatar symbol editor: one grapheme cluster of at most 32 UTF-8 bytes; typing a second
// character keeps the first.
class SocialAvatarInputFormatter : public TextInputFormatter {
public:
    using TextInputFormatter::TextInputFormatter;

    QString project(const QString &text) const override;
};

} // namespace wendloper
