#pragma once

#include "controller/text_input_formatter.h"

namespace wendloper {

// The about editor: the profile's about rules, keeping one trailing space while there is room.
class SocialAboutInputFormatter : public TextInputFormatter {
public:
    using TextInputFormatter::TextInputFormatter;

    QString project(const QString &text) const override;
};

} // namespace wendloper
