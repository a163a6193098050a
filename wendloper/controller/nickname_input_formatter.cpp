/*
 * Sanitizes first and then puts back one typed trailing space, unless nothing is left or the
 * result already fills 40 units.
 */
#include "controller/nickname_input_formatter.h"

#include "features/social/nickname_rules.h"

namespace wendloper {

QString NicknameInputFormatter::project(const QString &text) const
{
    QString kept = wendl::sanitizeNickname(text, maxCodeUnits);
    if (text.endsWith(QLatin1Char(' ')) && !kept.isEmpty() && kept.size() < maxCodeUnits) {
        kept.append(QLatin1Char(' '));
    }
    return kept;
}

} // namespace wendloper
