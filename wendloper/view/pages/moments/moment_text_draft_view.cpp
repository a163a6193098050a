/*
 * Turns typed text into a moment text that keeps the limits, and decides from it what the draft
 * view shows. The view decision runs the same preparation, so a draft counts as valid exactly when
 * it can be prepared. Nothing is kept between calls.
 */
#include "view/pages/moments/moment_text_draft_view.h"

#include "l10n/generated/app_localizations.h"

#include "core/errors.h"
#include "features/social/grapheme_clusters.h"
#include "features/social/nickname_rules.h"

namespace wendloper {

namespace {

bool lineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x000B:
    case 0x000C:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// A carriage return followed by a line feed makes one break, not two: "a\r\nb\rc" becomes
// "a\nb\nc".
QString unifyLineBreaks(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
                ++i;
            }
            out.append(QLatin1Char('\n'));
        } else if (lineBreak(c)) {
            out.append(QLatin1Char('\n'));
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace

MomentDraftText MomentDraftText::prepare(const QString &text)
{
    if (text.size() > kMaxRawCodeUnits) {
        wendl::raise<wendl::FormatError>("Oversized moment draft");
    }
    QStringList lines = unifyLineBreaks(text).split(QLatin1Char('\n'));
    // Cleaned line by line, so that the cleaner never meets a line feed and the breaks survive the
    // join.
    for (QString &line : lines) {
        line = wendl::sanitizeNickname(line, std::nullopt, std::nullopt);
    }
    const QString joined = lines.join(QLatin1Char('\n')).trimmed();
    // Outer blank lines are already trimmed away, while inner ones count. Twelve line feeds make
    // 13 lines and pass. The limits are independent: 700 characters of three bytes each keep the
    // grapheme limit but fail with 2100 bytes.
    if (joined.isEmpty() || wendl::GraphemeClusters::count(joined) > kMaxGraphemes ||
        joined.count(QLatin1Char('\n')) + 1 > kMaxLines || joined.toUtf8().size() > kMaxUtf8Bytes) {
        wendl::raise<wendl::FormatError>("Invalid moment draft text");
    }
    return MomentDraftText(joined);
}

std::optional<MomentDraftText> prepareMomentDraft(const QString &text)
{
    try {
        return MomentDraftText::prepare(text);
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
}

MomentTextDraftLook decideMomentTextDraft(const MomentTextDraftInputs &inputs, const AppLocalizations &texts)
{
    MomentTextDraftLook look;
    const std::optional<MomentDraftText> draft = prepareMomentDraft(inputs.text);
    look.draftValid = draft.has_value();
    look.hasRecipients =
        inputs.firstRecipient && !wendl::sanitizeNickname(*inputs.firstRecipient).isEmpty();
    look.interactive = inputs.enabled && !inputs.busy;
    // The first reason that applies wins. An enabled, idle page with blank text and no recipients
    // asks for the text, and for the audience only once the text is valid. A draft ready to share
    // leaves the status empty.
    if (!inputs.enabled) {
        look.status = inputs.hint;
    } else if (inputs.busy) {
        look.status = texts.momentSharing();
    } else if (!draft) {
        look.status = inputs.text.trimmed().isEmpty() ? texts.momentTextRequired() : texts.momentTextInvalid();
    } else if (!look.hasRecipients) {
        look.status = texts.momentAudienceRequired();
    }
    look.shareEnabled = look.interactive && look.hasRecipients && look.draftValid;
    return look;
}

} // namespace wendloper
