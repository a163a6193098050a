/*
 * Edits the user's own profile as a draft that is written to storage only by save(). The stored
 * record is loaded together with its generation; when storage later moves to another generation,
 * the draft counts as stale and editing stops until it is reloaded. Sheets and the preview cover
 * the page's route while open, and their answers are taken once the route is current again. The
 * public photo is a choice of its own beside the draft, bound to a scope of the approval and
 * dropped when that scope moves. Saving and choosing a photo exclude each other.
 */
#include "view/pages/profile/social_profile_page_model.h"

#include "view/pages/profile/social_profile_preview_model.h"
#include "view/widgets/social/social_profile_sheet_models.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/file_picker.h"
#include "platform/foreground_gate.h"
#include "service/account/login_controller.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"

namespace wendloper {

using wendl::ProfileVisibility;
using wendl::SocialProfileField;

namespace {

// QML passes back the names that fields() handed out. A name that matches no field gives nothing,
// and the callers then do nothing.
std::optional<SocialProfileField> fieldNamed(const QString &name)
{
    for (SocialProfileField field : wendl::socialProfileFields) {
        if (socialProfileFieldName(field) == name) {
            return field;
        }
    }
    return std::nullopt;
}

// Sets the audience of one field and leaves the other changes unset.
wendl::SocialProfile::Changes visibilityChange(SocialProfileField field, ProfileVisibility visibility)
{
    wendl::SocialProfile::Changes changes;
    switch (field) {
    case SocialProfileField::avatar:
        changes.avatarVisibility = visibility;
        break;
    case SocialProfileField::photo:
        changes.photoVisibility = visibility;
        break;
    case SocialProfileField::about:
        changes.aboutVisibility = visibility;
        break;
    case SocialProfileField::availability:
        changes.availabilityVisibility = visibility;
        break;
    case SocialProfileField::interests:
        changes.interestsVisibility = visibility;
        break;
    case SocialProfileField::age:
        changes.ageVisibility = visibility;
        break;
    }
    return changes;
}

} // namespace

// public_ is read through runtime_, because the collaborators' own pointer has already been moved
// from at that point.
SocialProfilePageModel::SocialProfilePageModel(Collaborators collaborators, QObject *parent)
    : QObject(parent), runtime_(std::move(collaborators.runtime)), public_(runtime_->publicPhotos()),
      login_(collaborators.login), texts_(std::move(collaborators.texts)), labels_(socialProfileLabels(texts_)),
      clock_(std::move(collaborators.clock)), wall_(std::move(collaborators.wall)),
      registryRuntime_(std::move(collaborators.registryRuntime)), foreground_(collaborators.foreground),
      picker_(collaborators.picker), sociableInstalled_(collaborators.sociableInstalled),
      gate_(new SocialScreenGate({collaborators.lifecycle,
                                  [foreground = foreground_] {
                                      return !foreground || foreground->appHasForegroundFocus();
                                  }},
                                 this))
{
    connect(gate_, &SocialScreenGate::changed, this, &SocialProfilePageModel::changed);
    if (collaborators.lifecycle) {
        connect(collaborators.lifecycle, &ApplicationState::resumedChanged, this, [this, lifecycle = collaborators.lifecycle] {
            // Storage may have moved on while the app was away, so the runtime is refreshed on
            // return if it is still current.
            if (lifecycle->resumed() && runtime_->current()) {
                runtime_->refresh();
            }
        });
    }
}

SocialProfilePageModel::~SocialProfilePageModel()
{
    closePage();
}

void SocialProfilePageModel::start()
{
    // The listener is connected before the preparation starts, so a change during the wait is not
    // missed. The preparation and the load further down may finish in either order;
    // preparePublic() allows for both.
    if (public_) {
        publicListener_ = connect(&public_->approval(), &PublicProfilePhotoOwner::changed, this,
                                  &SocialProfilePageModel::publicChanged);
        wendl::runDetached(preparePublic(), QStringLiteral("Prepare the public photo on the profile page"));
    }
    localListener_ = connect(&runtime_->local(), &SocialProfileService::changed, this,
                             &SocialProfilePageModel::localChanged);
    wendl::runDetached(load(false), QStringLiteral("Load the profile page"));
}

void SocialProfilePageModel::closePage()
{
    if (closed_) {
        return;
    }
    // Ends a waiting photo choice: its validity test includes this completer.
    if (pickerCancel_ && !pickerCancel_->isCompleted()) {
        pickerCancel_->complete();
    }
    gate_->close();
    closed_ = true;
    *alive_ = false;
    disconnect(localListener_);
    disconnect(publicListener_);
    // Dismissed only after the alive flag is lowered, so an answer from the sheet returns at once
    // and does not work on a closed page.
    if (sheet_) {
        sheet_->dismiss();
    }
}

QString SocialProfilePageModel::title() const
{
    return texts_->socialProfileTitle();
}

// Besides the gate and the runtime's own state, the registry must still hold this very runtime.
// After it has been replaced, a page left open no longer edits or saves.
bool SocialProfilePageModel::pageCurrent() const
{
    if (!mounted() || !gate_->current() || !runtime_->current()) {
        return false;
    }
    return !registryRuntime_ || registryRuntime_() == runtime_.get();
}

bool SocialProfilePageModel::publicCurrent() const
{
    return public_ && public_->current() && runtime_->publicPhotos() == public_;
}

// The public photo has three steps, each including the one before. Current means the runtime is
// the right one, offered means it is also prepared and the viewer permitted, and allowed means
// everyone can really be picked: eligible, without failure and with a photo in the draft.
bool SocialProfilePageModel::publicOffered() const
{
    return publicCurrent() && publicReady_ && public_->viewerPermitted();
}

bool SocialProfilePageModel::publicAllowed() const
{
    return publicOffered() && public_->approval().eligible() && !public_->approval().hasFailure() && photo_.has_value();
}

// The scope noted when the choice was made must still be the approval's scope. A choice without a
// scope does not count.
bool SocialProfilePageModel::publicChoiceCurrent() const
{
    return publicChoice_ && publicCurrent() && publicChoiceScope_ &&
           publicChoiceScope_ == public_->approval().choiceScope() && public_->approval().eligible();
}

std::optional<std::int64_t> SocialProfilePageModel::age() const
{
    return runtime_->profileAge();
}

bool SocialProfilePageModel::restricted() const
{
    return login_.restrictedContacts();
}

// Leaves the gate out, unlike mayEdit(), so the page does not look disabled merely because a sheet
// covers it.
bool SocialProfilePageModel::disabled() const
{
    return saving_ || choosingPhoto_ || !runtime_->current() || stale_;
}

bool SocialProfilePageModel::mayEdit() const
{
    return pageCurrent() && !saving_ && !choosingPhoto_ && !stale_ && draft_.has_value();
}

QString SocialProfilePageModel::loadFailure() const
{
    // An error matters here only when loading has ended without a draft. With a draft on screen,
    // message_ is an ordinary notice and not a load failure.
    if (loading_ || draft_) {
        return {};
    }
    return message_.value_or(texts_->storageUnavailableBody());
}

bool SocialProfilePageModel::publicFailurePanel() const
{
    return publicCurrent() && public_->approval().hasFailure();
}

QString SocialProfilePageModel::failurePanel() const
{
    // A failure of the public photo comes first; the stale notice appears only once that is
    // settled.
    if (publicFailurePanel()) {
        return texts_->socialPublicPhotoFailure();
    }
    return stale_ ? texts_->error_updating_profile() : QString();
}

QString SocialProfilePageModel::nickname() const
{
    return login_.username();
}

int SocialProfilePageModel::avatarColor() const
{
    return wendl::code(draft_ ? draft_->avatar().color() : wendl::ProfileAvatarColor::blue);
}

QString SocialProfilePageModel::avatarSymbol() const
{
    return draft_ ? draft_->avatar().symbol().value_or(QString()) : QString();
}

QString SocialProfilePageModel::saveLabel() const
{
    return saving_ ? labels_.saving : labels_.save;
}

QObject *SocialProfilePageModel::sheet() const
{
    return sheet_.data();
}

QObject *SocialProfilePageModel::preview() const
{
    return preview_.data();
}

ProfileVisibility SocialProfilePageModel::storedVisibility(SocialProfileField field) const
{
    if (!draft_) {
        // Until a draft is loaded the most closed audience is reported.
        return ProfileVisibility::nobody;
    }
    switch (field) {
    case SocialProfileField::avatar:
        return draft_->avatarVisibility();
    case SocialProfileField::photo:
        return draft_->photoVisibility();
    case SocialProfileField::about:
        return draft_->aboutVisibility();
    case SocialProfileField::availability:
        return draft_->availabilityVisibility();
    case SocialProfileField::interests:
        return draft_->interestsVisibility();
    case SocialProfileField::age:
        // Age leaves the switch to reach the return below, so the function returns on every path.
        break;
    }
    return draft_->ageVisibility();
}

// Shows contacts where a stored everyone cannot take effect: for a restricted account, for a photo
// without a current and allowed public choice, and for an age that is unknown or below 18. A user
// of 17 who stored everyone for the age sees contacts, and at 18 sees everyone. The draft itself
// is not changed.
ProfileVisibility SocialProfilePageModel::displayedVisibility(SocialProfileField field) const
{
    const ProfileVisibility stored = storedVisibility(field);
    if (stored != ProfileVisibility::everyone) {
        return stored;
    }
    const std::optional<std::int64_t> years = age();
    if (restricted() || (field == SocialProfileField::photo && !(publicChoiceCurrent() && publicAllowed())) ||
        (field == SocialProfileField::age && !(years && *years >= 18))) {
        return ProfileVisibility::contacts;
    }
    return stored;
}

// Reads the draft without testing it; fields() calls this only when there is one.
QString SocialProfilePageModel::summary(SocialProfileField field) const
{
    switch (field) {
    case SocialProfileField::avatar:
        return draft_->avatar().displaySymbol(login_.username()) + QStringLiteral(" · ") +
               labels_.colour(draft_->avatar().color());
    case SocialProfileField::photo:
        return photo_ ? labels_.field(SocialProfileField::photo) : labels_.notSpecified;
    case SocialProfileField::about:
        return draft_->about().isEmpty() ? labels_.notSpecified : draft_->about();
    case SocialProfileField::availability:
        return labels_.availability(draft_->availability());
    case SocialProfileField::interests: {
        QStringList names;
        for (wendl::ProfileInterest interest : draft_->interests()) {
            names.append(labels_.interest(interest));
        }
        return names.isEmpty() ? labels_.notSpecified : names.join(QStringLiteral(" · "));
    }
    case SocialProfileField::age:
        break;
    }
    const std::optional<std::int64_t> years = age();
    return years ? labels_.age(*years) : QString();
}

QVariantList SocialProfilePageModel::fields() const
{
    QVariantList rows;
    if (!draft_) {
        return rows;
    }
    const std::optional<std::int64_t> years = age();
    for (SocialProfileField field : wendl::socialProfileFields) {
        // No row for the age when it is unknown, the account is restricted or the user is under
        // 16. At 15 the row is missing, at 16 it appears but shows contacts at the widest, and
        // from 18 it can show everyone.
        if (field == SocialProfileField::age && (restricted() || !years || *years < 16)) {
            continue;
        }
        rows.append(QVariantMap{{QStringLiteral("name"), socialProfileFieldName(field)},
                                {QStringLiteral("title"), labels_.field(field)},
                                {QStringLiteral("summary"), summary(field)},
                                {QStringLiteral("visibility"), labels_.visibility(displayedVisibility(field))}});
    }
    return rows;
}

void SocialProfilePageModel::setRouteCurrent(bool current)
{
    // Only the step from current to covered cancels a running choice; a repeated false changes
    // nothing.
    if (gate_->routeCurrent() && !current && pickerCancel_ && !pickerCancel_->isCompleted()) {
        pickerCancel_->complete();
    }
    gate_->setRouteCurrent(current);
}

// The action counts only while the page is alive, in front and not stale. It holds the alive flag
// weakly, so it can still be asked after the model is gone and then answers no.
SocialProfileActionPtr SocialProfilePageModel::action()
{
    return gate_->issue([this, alive = std::weak_ptr<bool>(alive_)] {
        const std::shared_ptr<bool> live = alive.lock();
        return live && *live && pageCurrent() && !stale_;
    });
}

void SocialProfilePageModel::retireAction(const SocialProfileActionPtr &action)
{
    gate_->retire(action);
}

void SocialProfilePageModel::reload()
{
    // Without a stored record the draft keeps its previous value. On the first load that means
    // none, and loadFailure() has a text to show.
    if (const std::optional<LocalSocialProfileRecord> record = runtime_->local().draft()) {
        draft_ = record->profile();
        photo_ = record->photo();
        deadline_ = record->deadline();
    }
    // The point of comparison for localChanged(), save() and the end of a photo choice. It must be
    // taken together with the draft, or a change by someone else would go unnoticed.
    seenEpoch_ = runtime_->local().generation();
    stale_ = false;
    edited_ = false;
    photoAudienceTouched_ = false;
    // The public choice comes back only when both sides agree: the approval stands and the stored
    // photo audience is everyone.
    publicChoice_ = publicCurrent() && public_->approval().approved() && draft_ &&
                    draft_->photoVisibility() == ProfileVisibility::everyone;
    publicChoiceScope_ = publicChoice_ ? public_->approval().choiceScope() : nullptr;
    loading_ = false;
}

QCoro::Task<> SocialProfilePageModel::load(bool retrying)
{
    const std::weak_ptr<bool> alive = alive_;
    try {
        if (retrying) {
            QCoro::Task<> reading = runtime_->retryRead();
            co_await std::move(reading);
        } else {
            QCoro::Task<> reading = runtime_->ready();
            co_await std::move(reading);
        }
        // The model may be destroyed or closed during the wait, so the flag is tested before any
        // member is used.
        if (alive.expired() || !*alive.lock()) {
            co_return;
        }
        reload();
        rebuild();
    } catch (...) {
        if (alive.expired() || !*alive.lock()) {
            co_return;
        }
        loading_ = false;
        message_ = texts_->storageUnavailableBody();
        rebuild();
    }
}

QCoro::Task<> SocialProfilePageModel::preparePublic()
{
    const std::weak_ptr<bool> alive = alive_;
    // Held locally so that the runtime outlives the wait even if the model does not.
    const std::shared_ptr<PublicProfilePhotoRuntime> runtime = public_;
    try {
        QCoro::Task<> ready = runtime->ready();
        co_await std::move(ready);
    } catch (...) {
        // publicReady_ stays false, so the public photo is not offered; the rest of the page works
        // on.
        if (!alive.expired() && *alive.lock()) {
            rebuild();
        }
        co_return;
    }
    if (alive.expired() || !*alive.lock() || !publicCurrent()) {
        co_return;
    }
    publicReady_ = true;
    // An untouched draft can simply be read again, now with the approval's state. If the first
    // load is still running nothing is done, because its own reload() will pick that state up.
    if (!edited_ && !saving_ && !choosingPhoto_) {
        if (!loading_) {
            reload();
        }
    } else if (!photoAudienceTouched_ && public_->approval().approved() && draft_ &&
               draft_->photoVisibility() == ProfileVisibility::everyone) {
        // With edits under way a reload would lose them, so only the public choice is taken over,
        // and only if the user has not set the photo audience.
        publicChoice_ = true;
        publicChoiceScope_ = public_->approval().choiceScope();
    }
    rebuild();
}

void SocialProfilePageModel::localChanged()
{
    // During a save or a photo choice the generation is not judged here; runSave() and
    // choosePhoto() compare it themselves when they end. Before the first load there is nothing to
    // compare with.
    if (mounted() && !saving_ && !choosingPhoto_ && seenEpoch_ && seenEpoch_ != runtime_->local().generation()) {
        stale_ = true;
    }
    rebuild();
}

void SocialProfilePageModel::publicChanged()
{
    if (!mounted()) {
        return;
    }
    // The approval has moved to another scope or is no longer eligible, so a choice made under the
    // old one lapses.
    if (publicChoice_ && !publicChoiceCurrent()) {
        publicChoice_ = false;
        publicChoiceScope_ = nullptr;
    }
    // A lost approval also ends the choice, but not one the user has just made: that is not
    // approved until it is saved and would otherwise vanish on the next signal. For the same
    // reason a running save is left alone.
    if (publicReady_ && !saving_ && !photoAudienceTouched_ && (!public_ || !public_->approval().approved())) {
        publicChoice_ = false;
        publicChoiceScope_ = nullptr;
    }
    rebuild();
}

void SocialProfilePageModel::showSheet(SocialProfileSheet *sheet)
{
    sheet->setParent(this);
    sheet_ = sheet;
    // A sheet covers the page: its route is no longer the current one.
    setRouteCurrent(false);
    Q_EMIT sheetChanged();
}

void SocialProfilePageModel::sheetClosed()
{
    if (sheet_) {
        // Deleted later, because this is called from the sheet's own answer and the sheet is still
        // on the call stack.
        sheet_->deleteLater();
    }
    sheet_ = nullptr;
    Q_EMIT sheetChanged();
    // After closing, the route must not be marked current again.
    if (!closed_) {
        setRouteCurrent(true);
    }
}

void SocialProfilePageModel::edit(const QString &name)
{
    const std::optional<SocialProfileField> field = fieldNamed(name);
    if (!field || !mayEdit() || sheet_) {
        return;
    }
    // Gives the sheets their opening values. The answers are applied to draft_ as it stands then,
    // not to this copy.
    const wendl::SocialProfile base = *draft_;
    // A result counts only when the page is current again once the sheet is gone.
    auto apply = [this, alive = std::weak_ptr<bool>(alive_)](auto change) {
        // Wraps what each sheet changes in the shared steps around it. An empty result, as when
        // the sheet is dismissed, changes nothing and does not mark the draft as edited.
        return [this, alive, change](auto result) {
            const std::shared_ptr<bool> live = alive.lock();
            if (!live || !*live) {
                return;
            }
            sheetClosed();
            if (result && pageCurrent() && draft_) {
                change(*result);
                edited_ = true;
            }
            rebuild();
        };
    };
    switch (*field) {
    case SocialProfileField::avatar:
        showSheet(new SocialAvatarSheetModel(labels_, texts_, base.avatar(), login_.username(),
                                             apply([this](const wendl::ComposedProfileAvatar &avatar) {
                                                 wendl::SocialProfile::Changes changes;
                                                 changes.avatar = avatar;
                                                 draft_ = draft_->copyWith(changes);
                                             })));
        break;
    case SocialProfileField::photo:
        // The photo goes through a menu first, and its value changes later in choosePhoto() or by
        // removal.
        photoMenu();
        break;
    case SocialProfileField::about:
        showSheet(new SocialAboutSheetModel(texts_, base.about(), apply([this](const QString &about) {
                                                wendl::SocialProfile::Changes changes;
                                                changes.about = about;
                                                draft_ = draft_->copyWith(changes);
                                            })));
        break;
    case SocialProfileField::availability:
        showSheet(new SocialStatusSheetModel(labels_, texts_, SocialStatusSheet(base.availability(), wall_, clock_),
                                             apply([this](const SocialStatusDraft &status) {
                                                 wendl::SocialProfile::Changes changes;
                                                 changes.availability = status.availability;
                                                 draft_ = draft_->copyWith(changes);
                                                 // The deadline is kept beside the profile, so it has
                                                 // to be replaced together with the availability it
                                                 // belongs to.
                                                 deadline_ = status.deadline;
                                             })));
        break;
    case SocialProfileField::interests:
        showSheet(new SocialInterestsSheetModel(labels_, base.interests(),
                                                apply([this](const std::vector<wendl::ProfileInterest> &interests) {
                                                    wendl::SocialProfile::Changes changes;
                                                    changes.interests = interests;
                                                    draft_ = draft_->copyWith(changes);
                                                })));
        break;
    case SocialProfileField::age:
        // The age cannot be edited here, so its row leads straight to the audience.
        visibility(name);
        break;
    }
}

void SocialProfilePageModel::visibility(const QString &name)
{
    const std::optional<SocialProfileField> field = fieldNamed(name);
    if (!field || !mayEdit() || sheet_) {
        return;
    }
    const bool offered = publicOffered();
    const bool allowed = publicAllowed();
    std::optional<QString> hint;
    // The hint explains why everyone cannot be picked. Missing eligibility comes first, since
    // choosing a photo would not help then.
    if (offered && !public_->approval().eligible()) {
        hint = texts_->socialPublicPhotoModeHint();
    } else if (offered && !photo_) {
        hint = texts_->socialProfileChoosePhoto();
    }
    // Passes the stored audience, not the narrowed one that the row displays.
    const SocialVisibilitySheetInput input{*field, storedVisibility(*field), age(), restricted(), allowed, hint, offered};
    showSheet(new SocialVisibilitySheetModel(
        labels_, texts_, input,
        [this, field = *field, alive = std::weak_ptr<bool>(alive_)](std::optional<ProfileVisibility> answer) {
            const std::shared_ptr<bool> live = alive.lock();
            if (!live || !*live) {
                return;
            }
            sheetClosed();
            if (answer && pageCurrent() && draft_) {
                takeVisibility(field, *answer);
            }
            rebuild();
        }));
}

void SocialProfilePageModel::takeVisibility(SocialProfileField field, ProfileVisibility visibility)
{
    edited_ = true;
    if (field == SocialProfileField::photo) {
        // Marks the audience as the user's own decision, so later news from the approval neither
        // sets nor clears it.
        photoAudienceTouched_ = true;
        // Everyone becomes a public choice only if it is allowed at this moment. Otherwise the
        // draft still records everyone, but displayedVisibility() shows contacts.
        publicChoice_ = visibility == ProfileVisibility::everyone && publicAllowed();
        publicChoiceScope_ = publicChoice_ ? public_->approval().choiceScope() : nullptr;
    }
    draft_ = draft_->copyWith(visibilityChange(field, visibility));
}

void SocialProfilePageModel::photoMenu()
{
    QString hint = texts_->socialProfilePhotoHint();
    // The notice on a public photo outranks the other hints, because it describes what already
    // applies to the draft.
    if (publicChoiceCurrent()) {
        hint = texts_->socialPublicPhotoNotice();
    } else if (sociableInstalled_) {
        hint = texts_->sociablePhotoHint();
    }
    showSheet(new SocialPhotoMenuModel(
        labels_.field(SocialProfileField::photo), hint, photo_.has_value(),
        [this, alive = std::weak_ptr<bool>(alive_)](std::optional<SocialPhotoMenuModel::Choice> choice) {
            const std::shared_ptr<bool> live = alive.lock();
            if (!live || !*live) {
                return;
            }
            sheetClosed();
            if (!choice || !pageCurrent()) {
                rebuild();
                return;
            }
            if (*choice == SocialPhotoMenuModel::Choice::remove) {
                // Removing the photo ends the public choice too, but leaves the audience in the
                // draft as it was. Nothing is stored until the profile is saved.
                photo_.reset();
                publicChoice_ = false;
                publicChoiceScope_ = nullptr;
                edited_ = true;
                photoAudienceTouched_ = true;
                rebuild();
                return;
            }
            // The choice starts only now that the menu is gone.
            wendl::runDetached(choosePhoto(), QStringLiteral("Choose a profile photo"));
        }));
}

QCoro::Task<> SocialProfilePageModel::choosePhoto()
{
    // Tested again because this runs after the menu has closed, when a save may have begun or the
    // draft become stale.
    if (!pageCurrent() || choosingPhoto_ || saving_ || stale_ || !picker_) {
        co_return;
    }
    const std::weak_ptr<bool> alive = alive_;
    // Both numbers are fixed at the start. If the gate or the stored profile moves on while the
    // picker is open, the picked file is discarded.
    const int generation = gate_->generation();
    const SocialProfileService::Epoch epoch = runtime_->local().generation();
    wendl::Completer<void> cancel;
    // Kept in the member so that closePage() and setRouteCurrent() can end the choice from
    // outside.
    pickerCancel_ = cancel;
    choosingPhoto_ = true;
    message_.reset();
    rebuild();
    // Does not ask for pageCurrent(): while the system picker is in front the app may not be, and
    // each choice would then fail its own test.
    auto valid = [this, alive, generation, epoch, cancel] {
        const std::shared_ptr<bool> live = alive.lock();
        return live && *live && runtime_->current() && gate_->generation() == generation &&
               runtime_->local().generation() == epoch && !cancel.isCompleted();
    };
    FilePicker *picker = picker_;
    SocialProfileActionPtr taken;
    try {
        QCoro::Task<AttachmentFilePtr> choosing =
            runtime_->choosePhoto(valid, [picker]() -> QCoro::Task<AttachmentFilePtr> {
                QCoro::Task<std::optional<PickedFile>> picking = picker->pickImage();
                const std::optional<PickedFile> picked = co_await std::move(picking);
                if (!picked) {
                    // Closing the picker without a choice is not an error; the empty file ends the
                    // process without a message.
                    co_return AttachmentFilePtr();
                }
                co_return std::make_shared<NamedPathFile>(picked->path, picked->name);
            });
        const AttachmentFilePtr file = co_await std::move(choosing);
        bool proceed = file && valid();
        // The picker can return before the app is back in front. The page test below would fail at
        // that moment, so the return is awaited up to a limit. Without a foreground service this
        // step is skipped.
        if (proceed && foreground_) {
            QCoro::Task<bool> waiting = foreground_->waitForAppForeground(cancel.future(), valid, kForegroundReturnLimit);
            proceed = co_await std::move(waiting);
        }
        if (proceed && valid() && pageCurrent()) {
            // Issued only now, because the action is current only while the page is.
            taken = action();
            QCoro::Task<wendl::ProfileThumbnail> preparing = runtime_->local().preparePhoto(file, taken);
            wendl::ProfileThumbnail thumbnail = co_await std::move(preparing);
            // Preparing the photo takes time as well, so the tests are repeated before the draft
            // changes.
            if (valid() && pageCurrent() && taken->current()) {
                photo_ = std::move(thumbnail);
                edited_ = true;
            }
        }
    } catch (...) {
        if (!alive.expired() && *alive.lock()) {
            message_ = texts_->attachmentUnavailable();
        }
    }
    if (alive.expired() || !*alive.lock()) {
        co_return;
    }
    retireAction(taken);
    if (pickerCancel_ && !pickerCancel_->isCompleted()) {
        pickerCancel_.reset();
    }
    choosingPhoto_ = false;
    // Makes up for the changes that localChanged() passed over while choosingPhoto_ was set.
    if (seenEpoch_ != runtime_->local().generation()) {
        stale_ = true;
    }
    rebuild();
}

void SocialProfilePageModel::save()
{
    // Compares the generation directly as well, so a draft based on an older record is refused
    // even if stale_ has not been set yet.
    if (!pageCurrent() || saving_ || choosingPhoto_ || !draft_ || stale_ || seenEpoch_ != runtime_->local().generation()) {
        return;
    }
    wendl::runDetached(runSave(), QStringLiteral("Save the social profile"));
}

QCoro::Task<> SocialProfilePageModel::runSave()
{
    const std::weak_ptr<bool> alive = alive_;
    const SocialProfileActionPtr taken = action();
    saving_ = true;
    message_.reset();
    rebuild();
    try {
        // Without a public runtime the record goes straight to the local service. Otherwise the
        // approval saves it, so that the profile and the public choice are handled in one call.
        if (!public_) {
            QCoro::Task<LocalSocialProfileRecord> saving =
                runtime_->local().save(taken, deadline_, photo_, *draft_, std::nullopt);
            co_await std::move(saving);
        } else {
            if (!publicCurrent()) {
                // Leads into the handler below, which settles the generation and the message as
                // for a failed save.
                throw FeatureAdmissionCancelled();
            }
            QCoro::Task<> saving = public_->approval().saveProfile(taken, deadline_, seenEpoch_, photo_,
                                                                   publicChoiceCurrent(), *draft_);
            co_await std::move(saving);
        }
        if (!alive.expired() && *alive.lock()) {
            // The stored record becomes the new base: a fresh generation, no edits, and the public
            // choice as approved.
            reload();
            message_ = texts_->profile_updated();
        }
    } catch (...) {
        if (!alive.expired() && *alive.lock()) {
            SocialProfileService &local = runtime_->local();
            // A failed save can still have moved the generation. If that move came from this save,
            // the page adopts the new number and the user can save the same draft again. If it
            // came from elsewhere, the draft is out of date and marked stale. Adopting needs a
            // page and an action that are still current, and an error reported by the service.
            bool adopted = false;
            if (pageCurrent() && taken->current() && local.lastError()) {
                if (taken->publicationEpoch() && taken->publicationEpoch() == local.generation()) {
                    adopted = true;
                } else if (publicCurrent()) {
                    adopted = public_->approval().profileSaveWasAdmittedTo(taken, local.generation());
                }
            }
            message_ = texts_->storageUnavailableBody();
            if (adopted) {
                seenEpoch_ = local.generation();
            } else if (seenEpoch_ != local.generation()) {
                stale_ = true;
                // The stale notice in failurePanel() takes the place of the storage message.
                message_.reset();
            }
        }
    }
    if (alive.expired() || !*alive.lock()) {
        co_return;
    }
    retireAction(taken);
    saving_ = false;
    rebuild();
}

// Covers two states: no draft because loading failed, which reads storage again, and a stale
// draft, which is replaced by the stored record. The second discards the unsaved edits.
void SocialProfilePageModel::retry()
{
    if (!mounted()) {
        return;
    }
    if (!draft_ && !loading_) {
        loading_ = true;
        message_.reset();
        rebuild();
        wendl::runDetached(load(true), QStringLiteral("Load the profile page again"));
        return;
    }
    if (stale_ && !saving_ && !choosingPhoto_) {
        reload();
        message_.reset();
        rebuild();
    }
}

void SocialProfilePageModel::retryPublic()
{
    if (!pageCurrent() || !publicCurrent() || saving_ || choosingPhoto_) {
        return;
    }
    wendl::runDetached(runRetryPublic(), QStringLiteral("Retry the public photo choice"));
}

QCoro::Task<> SocialProfilePageModel::runRetryPublic()
{
    const std::weak_ptr<bool> alive = alive_;
    // Copies, because reload() overwrites the members before the edits are put back.
    const std::optional<wendl::SocialProfile> draft = draft_;
    const std::optional<wendl::ProfileThumbnail> photo = photo_;
    const std::optional<ProfileAvailabilityDeadline> deadline = deadline_;
    // Edits on a stale draft are not carried over, as they belong to an older record.
    const bool keepEdits = edited_ && !stale_ && draft_.has_value();
    const int generation = gate_->generation();
    // Bound to the draft as it is now, so the outcome is not applied if the draft changes during
    // the wait.
    const SocialProfileActionPtr taken = gate_->issue([this, alive, generation, draft] {
        const std::shared_ptr<bool> live = alive.lock();
        return live && *live && pageCurrent() && publicCurrent() && gate_->generation() == generation && draft_ == draft;
    });
    saving_ = true;
    rebuild();
    const std::shared_ptr<PublicProfilePhotoRuntime> runtime = public_;
    try {
        // The earlier public choice is withdrawn before the runtime is made ready again; only then
        // is the stored state read.
        QCoro::Task<> withdrawing = runtime->approval().withdraw();
        co_await std::move(withdrawing);
        QCoro::Task<> ready = runtime->ready();
        co_await std::move(ready);
        if (taken->current()) {
            publicReady_ = true;
            reload();
            if (keepEdits) {
                draft_ = draft;
                if (draft_->photoVisibility() == ProfileVisibility::everyone) {
                    // The public choice has just been withdrawn, so a kept draft must not ask for
                    // everyone on its photo. It falls back to contacts, and the other fields keep
                    // their audience.
                    draft_ = draft_->copyWith(visibilityChange(SocialProfileField::photo, ProfileVisibility::contacts));
                }
                photo_ = photo;
                deadline_ = deadline;
                edited_ = true;
                // Keeps a later signal from the approval from changing the audience just set.
                photoAudienceTouched_ = true;
            }
            publicChoice_ = false;
            publicChoiceScope_ = nullptr;
            message_.reset();
        }
    } catch (...) {
    }
    if (alive.expired() || !*alive.lock()) {
        co_return;
    }
    // Read before the action is retired, since the answer is needed afterwards.
    const bool wasCurrent = taken->current();
    retireAction(taken);
    saving_ = false;
    // If the action lapsed, reload() may not have run, and a generation that moved meanwhile makes
    // the draft stale.
    if (!wasCurrent && seenEpoch_ != runtime_->local().generation()) {
        stale_ = true;
    }
    rebuild();
}

void SocialProfilePageModel::openPreview()
{
    if (!pageCurrent() || !draft_ || preview_) {
        return;
    }
    // Gets the draft as it stands, unsaved edits included, and the public choice only if it still
    // holds.
    auto *preview = new SocialProfilePreviewModel(
        {runtime_, login_, texts_, clock_, *draft_, publicChoiceCurrent(), photo_, deadline_}, this);
    preview_ = preview;
    // The preview covers the page just as a sheet does, so editing and saving pause until it is
    // closed.
    setRouteCurrent(false);
    Q_EMIT previewChanged();
}

void SocialProfilePageModel::closePreview()
{
    if (preview_) {
        preview_->deleteLater();
        preview_ = nullptr;
        Q_EMIT previewChanged();
    }
    // The route comes back even if there was no preview to remove, but not on a closed page.
    if (!closed_) {
        setRouteCurrent(true);
    }
}

} // namespace wendloper
