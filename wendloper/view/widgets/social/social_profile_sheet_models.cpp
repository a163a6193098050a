/*
 * Turns what the user does on an edit sheet into at most one answer per sheet. QML reads row maps
 * built from the current state and sends a code or index back; the model changes its state and
 * emits changed() so that the rows are read again. A closing call passes finish(), which flips the
 * shared finished flag and returns true once, and then runs the callback; dismissal goes the same
 * way through answerNone(). The status and visibility sheets work out their answer before
 * finishing, because it can come out as none and the sheet must then stay open.
 */
#include "view/widgets/social/social_profile_sheet_models.h"

#include "l10n/generated/app_localizations.h"

#include "features/social/social_profile.h"

namespace wendloper {

using wendl::ProfileAvailability;
using wendl::ProfileInterest;
using wendl::ProfileVisibility;

SocialProfileSheet::SocialProfileSheet(QString kind, QString title, QObject *parent)
    : QObject(parent), kind_(std::move(kind)), title_(std::move(title))
{
}

// finish() comes first, so a dismissal after an answer, or a second dismissal, finds the sheet
// finished and calls nothing.
void SocialProfileSheet::dismiss()
{
    if (finish()) {
        answerNone();
    }
}

bool SocialProfileSheet::finish()
{
    if (finished_) {
        return false;
    }
    // Set before the signal goes out: a finishedChanged handler that calls dismiss() again gets
    // false here and cannot cause a second answer.
    finished_ = true;
    Q_EMIT finishedChanged();
    return true;
}

SocialStatusSheetModel::SocialStatusSheetModel(const SocialProfileLabels &labels,
                                               std::shared_ptr<const AppLocalizations> texts, SocialStatusSheet sheet,
                                               Answer answer, QObject *parent)
    : SocialProfileSheet(QStringLiteral("status"), labels.field(wendl::SocialProfileField::availability), parent),
      labels_(labels), texts_(std::move(texts)), sheet_(std::move(sheet)), answer_(std::move(answer))
{
}

// Rows are built anew on each read, so "selected" follows the sheet's current state. The code in a
// row is what selectAvailability() takes back.
QVariantList SocialStatusSheetModel::availabilities() const
{
    QVariantList rows;
    for (ProfileAvailability availability : wendl::profileAvailabilities) {
        rows.append(QVariantMap{{QStringLiteral("code"), wendl::code(availability)},
                                {QStringLiteral("label"), labels_.availability(availability)},
                                {QStringLiteral("selected"), availability == sheet_.availability()}});
    }
    return rows;
}

QVariantList SocialStatusSheetModel::durations() const
{
    QVariantList rows;
    for (SocialStatusDuration duration : sheet_.offeredDurations()) {
        // One hour is the starting label; the branches below replace it for the two other
        // durations.
        QString label = texts_->socialProfileOneHour();
        if (duration == SocialStatusDuration::today) {
            label = texts_->socialProfileToday();
        } else if (duration == SocialStatusDuration::untilChanged) {
            label = texts_->socialProfileUntilChanged();
        }
        // The index is the enum's value and not the row's position. When "today" is not offered,
        // the two rows carry 0 and 2, and selectDuration() needs exactly those numbers.
        rows.append(QVariantMap{{QStringLiteral("index"), int(duration)},
                                {QStringLiteral("label"), label},
                                {QStringLiteral("selected"), duration == sheet_.duration()}});
    }
    return rows;
}

void SocialStatusSheetModel::selectAvailability(int code)
{
    // A code that matches no availability changes nothing and emits nothing. The duration chosen
    // earlier is kept, even while the availability is none and no duration rows are shown.
    if (const std::optional<ProfileAvailability> value = wendl::fromCode(wendl::profileAvailabilities, code)) {
        sheet_.selectAvailability(*value);
        Q_EMIT changed();
    }
}

void SocialStatusSheetModel::selectDuration(int index)
{
    // The range is checked before the cast so that the enum only takes declared values: 0 to 2
    // pass, -1 and 3 are ignored. It does not ask whether "today" is on offer at this moment;
    // sheet_.apply() measures that again.
    if (index >= int(SocialStatusDuration::hour) && index <= int(SocialStatusDuration::untilChanged)) {
        sheet_.selectDuration(SocialStatusDuration(index));
        Q_EMIT changed();
    }
}

void SocialStatusSheetModel::apply()
{
    // finish() cannot serve as the guard here as it does in other sheets, since a refused draft
    // must leave the sheet open. The flag is therefore only read first, which also keeps a
    // finished sheet from changing its duration.
    if (finished()) {
        return;
    }
    std::optional<SocialStatusDraft> draft = sheet_.apply();
    if (!draft) {
        // "Today" no longer fits: the sheet now shows one hour and stays open.
        Q_EMIT changed();
        return;
    }
    finish();
    answer_(std::move(draft));
}

void SocialStatusSheetModel::answerNone()
{
    answer_(std::nullopt);
}

namespace {

// Without a photo notice the result is an empty string, as it is for fields other than the photo.
QString visibilityNotice(const SocialVisibilitySheetLook &look, const AppLocalizations &texts)
{
    switch (look.photoNotice) {
    case SocialPhotoNotice::none:
        break;
    case SocialPhotoNotice::publicNotice:
        return texts.socialPublicPhotoNotice();
    case SocialPhotoNotice::contactsOnly:
        return texts.socialProfilePhotoHint();
    }
    return {};
}

} // namespace

// Everything shown is settled here once, so texts is read during construction and not kept. The
// initializers run in the order the members are declared: look_ has to be ready before notice_ is
// derived from it.
SocialVisibilitySheetModel::SocialVisibilitySheetModel(const SocialProfileLabels &labels,
                                                       std::shared_ptr<const AppLocalizations> texts,
                                                       const SocialVisibilitySheetInput &input, Answer answer,
                                                       QObject *parent)
    : SocialProfileSheet(QStringLiteral("visibility"), labels.field(input.field), parent),
      look_(decideSocialVisibilitySheet(input)), notice_(visibilityNotice(look_, *texts)), answer_(std::move(answer))
{
    for (const SocialVisibilityOption &option : look_.options) {
        options_.append(QVariantMap{{QStringLiteral("code"), wendl::code(option.visibility)},
                                    {QStringLiteral("label"), labels.visibility(option.visibility)},
                                    {QStringLiteral("selected"), option.selected},
                                    {QStringLiteral("inert"), option.inert}});
    }
}

void SocialVisibilitySheetModel::tap(int code)
{
    const std::optional<ProfileVisibility> visibility = wendl::fromCode(wendl::profileVisibilities, code);
    if (!visibility || finished()) {
        return;
    }
    // An inert or unlisted option gives no answer, and testing that before finish() keeps the
    // sheet open for another tap.
    const std::optional<ProfileVisibility> answer = tapSocialVisibility(look_, *visibility);
    if (answer && finish()) {
        answer_(answer);
    }
}

void SocialVisibilitySheetModel::answerNone()
{
    answer_(std::nullopt);
}

SocialInterestsSheetModel::SocialInterestsSheetModel(const SocialProfileLabels &labels,
                                                     std::vector<ProfileInterest> interests, Answer answer,
                                                     QObject *parent)
    : SocialProfileSheet(QStringLiteral("interests"), labels.field(wendl::SocialProfileField::interests), parent),
      labels_(labels), selection_(std::move(interests)), answer_(std::move(answer))
{
}

// Rows follow the fixed order of wendl::profileInterests, while the answer keeps the order of the
// selection, so the two can differ.
QVariantList SocialInterestsSheetModel::rows() const
{
    QVariantList rows;
    for (ProfileInterest interest : wendl::profileInterests) {
        rows.append(QVariantMap{{QStringLiteral("code"), wendl::code(interest)},
                                {QStringLiteral("label"), labels_.interest(interest)},
                                {QStringLiteral("checked"), selection_.contains(interest)}});
    }
    return rows;
}

void SocialInterestsSheetModel::toggle(int code)
{
    if (const std::optional<ProfileInterest> interest = wendl::fromCode(wendl::profileInterests, code)) {
        selection_.toggle(*interest);
        Q_EMIT changed();
    }
}

void SocialInterestsSheetModel::apply()
{
    if (finish()) {
        // An empty selection answers an empty list, which the callback can tell apart from the
        // missing value of a dismissal.
        answer_(selection_.interests());
    }
}

void SocialInterestsSheetModel::answerNone()
{
    answer_(std::nullopt);
}

QVariantMap SocialTextEditBridge::edit(const QString &oldText, int oldCursor, const QString &newText, int newCursor,
                                       bool composing) const
{
    // A cursor is passed as a collapsed selection: cursor 3 becomes the range from 3 to 3. The old
    // value carries no composing range.
    const TextEditingValue before{oldText, {oldCursor, oldCursor}, {}};
    TextEditingValue after{newText, {newCursor, newCursor}, {}};
    if (composing) {
        // The whole text stands for the composition: the rule leaves it alone.
        after.composing = {0, newText.size()};
    }
    const TextEditingValue result = formatter_.formatEditUpdate(before, after);
    return {{QStringLiteral("text"), result.text}, {QStringLiteral("cursor"), int(result.selection.extentOffset)}};
}

// The formatter gets a callback that sets adjusted_ the first time it runs and tells QML once;
// later calls do nothing, and the flag is not reset while the sheet lives. Capturing this is sound
// because the formatter is a member and goes away with the model.
SocialAboutSheetModel::SocialAboutSheetModel(std::shared_ptr<const AppLocalizations> texts, QString about,
                                             Answer answer, QObject *parent)
    : SocialProfileSheet(QStringLiteral("about"), texts->socialProfileAbout(), parent), locale_(texts->localeName()),
      text_(std::move(about)), formatter_([this] {
          if (!adjusted_) {
              adjusted_ = true;
              Q_EMIT changed();
          }
      }),
      answer_(std::move(answer))
{
}

QString SocialAboutSheetModel::counter() const
{
    return socialAboutCounter(text_, locale_);
}

QVariantMap SocialAboutSheetModel::edit(const QString &oldText, int oldCursor, const QString &newText, int newCursor,
                                        bool composing)
{
    // The bridge only refers to formatter_ and lives for this one call. The result can differ from
    // newText, so text_ takes the text from the result, which is also what the field is told to
    // show.
    QVariantMap result = SocialTextEditBridge(formatter_).edit(oldText, oldCursor, newText, newCursor, composing);
    text_ = result.value(QStringLiteral("text")).toString();
    Q_EMIT changed();
    return result;
}

void SocialAboutSheetModel::apply()
{
    if (finish()) {
        // Sanitizing happens only in the answer. text_ stays as typed, so the counter counts the
        // unsanitized text.
        answer_(wendl::sanitizeProfileAbout(text_));
    }
}

void SocialAboutSheetModel::answerNone()
{
    answer_(std::nullopt);
}

// An avatar without a symbol starts with an empty field. The formatter callback works as in the
// about sheet: the first call sets adjusted_ and signals, later ones are silent.
SocialAvatarSheetModel::SocialAvatarSheetModel(const SocialProfileLabels &labels,
                                               std::shared_ptr<const AppLocalizations> texts,
                                               const wendl::ComposedProfileAvatar &avatar, QString nickname,
                                               Answer answer, QObject *parent)
    : SocialProfileSheet(QStringLiteral("avatar"), texts->socialProfileAvatar(), parent), labels_(labels),
      nickname_(std::move(nickname)), colour_(avatar.color()), text_(avatar.symbol().value_or(QString())),
      formatter_([this] {
          if (!adjusted_) {
              adjusted_ = true;
              Q_EMIT changed();
          }
      }),
      answer_(std::move(answer))
{
}

QString SocialAvatarSheetModel::previewSymbol() const
{
    // Built by the same function as the answer in apply(), so the preview and the answered avatar
    // follow one cleaning rule. The nickname is used for display only and is not part of the
    // answer.
    return socialAvatarPreview(colour_, text_).displaySymbol(nickname_);
}

QVariantList SocialAvatarSheetModel::colours() const
{
    QVariantList rows;
    for (wendl::ProfileAvatarColor colour : wendl::profileAvatarColors) {
        rows.append(QVariantMap{{QStringLiteral("code"), wendl::code(colour)},
                                {QStringLiteral("label"), labels_.colour(colour)},
                                {QStringLiteral("selected"), colour == colour_}});
    }
    return rows;
}

QVariantMap SocialAvatarSheetModel::edit(const QString &oldText, int oldCursor, const QString &newText, int newCursor,
                                         bool composing)
{
    QVariantMap result = SocialTextEditBridge(formatter_).edit(oldText, oldCursor, newText, newCursor, composing);
    // Stored before the signal, so that handlers reading symbolText and previewSymbol see the new
    // text.
    text_ = result.value(QStringLiteral("text")).toString();
    Q_EMIT changed();
    return result;
}

void SocialAvatarSheetModel::selectColour(int code)
{
    // An unknown code keeps the current colour and sends no signal.
    if (const std::optional<wendl::ProfileAvatarColor> colour = wendl::fromCode(wendl::profileAvatarColors, code)) {
        colour_ = *colour;
        Q_EMIT changed();
    }
}

void SocialAvatarSheetModel::apply()
{
    if (finish()) {
        answer_(socialAvatarPreview(colour_, text_));
    }
}

void SocialAvatarSheetModel::answerNone()
{
    answer_(std::nullopt);
}

SocialPhotoMenuModel::SocialPhotoMenuModel(QString title, QString hint, bool removeShown, Answer answer,
                                           QObject *parent)
    : SocialProfileSheet(QStringLiteral("photo"), std::move(title), parent), hint_(std::move(hint)),
      removeShown_(removeShown), answer_(std::move(answer))
{
}

void SocialPhotoMenuModel::choose()
{
    if (finish()) {
        answer_(Choice::photo);
    }
}

void SocialPhotoMenuModel::remove()
{
    // removeShown_ is tested before finish(): a call while removal is not on offer must not use up
    // the single answer, and the menu stays open.
    if (removeShown_ && finish()) {
        answer_(Choice::remove);
    }
}

void SocialPhotoMenuModel::answerNone()
{
    answer_(std::nullopt);
}

} // namespace wendloper
