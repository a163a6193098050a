/*
 * Cleans the about text with the profile's sanitizer and appends one space if the input ended in
 * one.
 */
#include "controller/social_about_input_formatter.h"

#include "core/bytes.h"
#include "features/social/grapheme_clusters.h"
#include "features/social/social_profile.h"

namespace wendloper {

QString SocialAboutInputFormatter::project(const QString &text) const
{
    QString kept = wendl::sanitizeProfileAbout(text);
    // Both limits are strict, since the space itself needs one cluster and one byte.
    if (text.endsWith(QLatin1Char(' ')) && !kept.isEmpty()
        && wendl::GraphemeClusters::count(kept) < wendl::maxProfileAboutClusters
        && wendl::utf8Length(kept) < wendl::maxProfileAboutBytes) {
        kept.append(QLatin1Char(' '));
    }
    return kept;
}

} // namespace wendloper
