// The own profile page over a whole node: a real social profile runtime over its SQLite file, the
// scripted image picker and a settable foreground probe on the lab's manual clock. Sheets answer
// through their models as the QML would call them.
#include "view/pages/profile/social_profile_page_model.h"
#include "view/pages/profile/social_profile_preview_model.h"
#include "view/widgets/social/social_profile_sheet_models.h"

#include "service/social/public_profile_photos.h"
#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_foreground_probe.h"
#include "wendloper/transport/hub/mesh_lab.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "view/pages/profile/social_profile_screens.h"

#include "support/profile_photos.h"
#include "support/quick_items.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"

#include <QBuffer>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::ProfileVisibility;

// The node's runtime with an age the test sets.
class AgedRuntime final : public SocialProfileFeature {
public:
    // Keeps a plain reference, so the node that owns the wrapped runtime has to outlive this
    // object. Everything but profileAge() is forwarded, which means a save made through the page
    // lands in the node's own profile service.
    explicit AgedRuntime(SocialProfileRuntime &runtime) : runtime_(runtime) {}
    bool current() override { return runtime_.current(); }
    QCoro::Task<> ready() override { return runtime_.ready(); }
    QCoro::Task<> retryRead() override { return runtime_.retryRead(); }
    void refresh() override { runtime_.refresh(); }
    std::optional<std::int64_t> profileAge() const override { return age; }
    QCoro::Task<AttachmentFilePtr> choosePhoto(std::function<bool()> valid, Pick pick) override
    {
        return runtime_.choosePhoto(std::move(valid), std::move(pick));
    }
    SocialProfileService &local() const override { return runtime_.local(); }
    ProfilePhotoNetwork &photos() const override { return runtime_.photos(); }
    const std::shared_ptr<SocialProfileEndpoint> &sharedEndpoint() const override { return runtime_.sharedEndpoint(); }
    std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos() const override { return runtime_.publicPhotos(); }

    // profileAge() returns whatever stands here at the time of the call. Tests set it before
    // open(), so that the page is built and loaded with that age.
    std::optional<std::int64_t> age = 30;

private:
    SocialProfileRuntime &runtime_;
};

// Drives the page model without a window. Tests that read a result of finish() treat a true value
// as a failure, hence the many ASSERT_FALSE(finish(...)) lines.
class ProfilePageLab : public test::MeshLab {
protected:
    // The node comes first, because the gate takes its application and the runtime wraps its
    // social profile. The probe starts focused, so a test that says nothing about focus runs with
    // the page in the foreground.
    void SetUp() override
    {
        add();
        probe.focused = true;
        gate = std::make_unique<ForegroundGate>(probe, node(0).application, time);
        runtime = std::make_shared<AgedRuntime>(node(0).socialProfile());
        ASSERT_FALSE(finish(node(0).socialProfile().ready()));
    }
    void TearDown() override
    {
        // The page holds raw pointers to the gate and the picker, so it goes before the gate. Both
        // go before the node they were built on.
        page.reset();
        gate.reset();
    }

    // Builds a fresh page on each call and returns once it has loaded. The previous page is
    // destroyed, so references and sheets taken from an earlier open() must not be used after the
    // next one.
    SocialProfilePageModel &open()
    {
        // The members are filled by position, so this list has to keep the order of the struct's
        // declaration. The local-time callback returns one fixed moment in a named zone, which
        // keeps the page independent of the machine's clock and time zone.
        SocialProfilePageModel::Collaborators collaborators{
            runtime,
            node(0).services().read<LoginController>(),
            lookupAppLocalizations(u"en"),
            [this] { return node(0).service().protocolNow(); },
            [] { return QDateTime(QDate(2026, 6, 10), QTime(12, 0), QTimeZone("Europe/Berlin")); },
            {},
            &node(0).application,
            gate.get(),
            &picker,
            false};
        // The new page is constructed before the assignment destroys the old one, so for a moment
        // two pages share the runtime, the gate and the picker.
        page = std::make_unique<SocialProfilePageModel>(std::move(collaborators));
        page->start();
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. After a timeout the caller still gets the page, only not loaded.
        EXPECT_TRUE(runUntil([&] { return !page->loading(); }));
        return *page;
    }

    // Null when no sheet is open and also when the open one is of another type, so one ASSERT_TRUE
    // on the result checks both that a sheet opened and that it is the right one.
    template<typename Sheet> Sheet *sheet()
    {
        return qobject_cast<Sheet *>(page->sheet());
    }

    // Keeps the order of the page's rows, which lets a test check the position of a field as well
    // as its presence.
    QStringList fieldNames() const
    {
        QStringList names;
        for (const QVariant &row : page->fields()) {
            names << row.toMap().value(QStringLiteral("name")).toString();
        }
        return names;
    }

    // Returns the text shown to the user, such as "My contacts", and not the stored value. The two
    // can differ for the photo. A field without a row gives an empty string.
    QString visibilityShown(const QString &field) const
    {
        for (const QVariant &row : page->fields()) {
            if (row.toMap().value(QStringLiteral("name")).toString() == field) {
                return row.toMap().value(QStringLiteral("visibility")).toString();
            }
        }
        return {};
    }

    // Saves from outside the page, as another screen would.
    void saveElsewhere(const QString &about)
    {
        // The check always answers true, so this write does not depend on any page or on the
        // focus.
        auto action = std::make_shared<SocialProfileAction>([] { return true; });
        wendl::SocialProfile profile({.about = about});
        // The lambda captures nothing and takes what it needs as parameters, because a coroutine
        // copies its parameters into its frame while captures would stay in the lambda object. The
        // service is passed by reference and has to live until the write is done.
        auto saving = [](SocialProfileService &local, SocialProfileActionPtr action,
                         wendl::SocialProfile profile) -> QCoro::Task<> {
            QCoro::Task<LocalSocialProfileRecord> writing =
                local.save(action, std::nullopt, std::nullopt, std::move(profile), std::nullopt);
            co_await std::move(writing);
        };
        // This is the same service the open page saves to, so the page gets to see a commit that
        // it did not make.
        ASSERT_FALSE(finish(saving(runtime->local(), action, profile)));
    }

    // Writes a real PNG, since the chosen file is really decoded. Each call overwrites the same
    // path, and the file goes away with the temporary directory.
    QString pictureFile()
    {
        QImage image(64, 48, QImage::Format_RGB32);
        // A new QImage has uninitialised pixels, so it is filled before it is encoded.
        image.fill(Qt::darkGreen);
        const QString path = files.filePath(QStringLiteral("me.png"));
        image.save(path, "PNG");
        return path;
    }

    // An adult with the terms accepted and sociable mode on, whose public photo owner is installed
    // and ready; none when that failed.
    std::shared_ptr<PublicProfilePhotoFeatureRuntime> installPublicPhotos()
    {
        // The terms and the birth date are settled before sociable mode is installed and switched
        // on. The first step that fails ends the chain, and the caller's ASSERT_TRUE(owner)
        // reports it.
        if (finish(node(0).policy().agree()) || finish(node(0).ageGate().submit(QDate(1990, 1, 1)))) {
            return nullptr;
        }
        node(0).installSociable();
        if (finish(node(0).sociable().ready()) || setSociableMode(0, true)) {
            return nullptr;
        }
        // Shared ownership lets a test go on asking the owner after onClose(). The comparison
        // makes sure that the page will be given this very object; otherwise a test could end an
        // owner that the page does not use.
        const auto owner = node(0).services().readShared<PublicProfilePhotoFeatureRuntime>();
        if (finish(owner->ready()) || runtime->publicPhotos() != owner) {
            return nullptr;
        }
        return owner;
    }

    // Changing `focused` takes effect for a page that is already open, since the gate was built on
    // this probe.
    platform::FakeForegroundProbe probe;
    std::unique_ptr<ForegroundGate> gate;
    // `next` is the file the picker answers with and `whileOpen` runs during the choice. Neither
    // is reset by the fixture, so a second choice in the same test meets the same script unless
    // the test changes it.
    FakeFilePicker picker;
    QTemporaryDir files;
    std::shared_ptr<AgedRuntime> runtime;
    std::unique_ptr<SocialProfilePageModel> page;
};

TEST_F(ProfilePageLab, AgeRowFollowsTheAgeAndTheRestriction)
{
    // 15 and 16 stand on the two sides of the limit. The empty age checks that a missing value
    // hides the row just as a too low one does.
    const struct {
        std::optional<std::int64_t> age;
        bool shown;
    } cases[] = {{std::nullopt, false}, {15, false}, {16, true}, {30, true}};
    for (const auto &c : cases) {
        runtime->age = c.age;
        SocialProfilePageModel &model = open();
        ASSERT_TRUE(model.hasDraft());
        // The -1 only labels the case without an age in a failure message.
        EXPECT_EQ(fieldNames().contains(QStringLiteral("age")), c.shown) << c.age.value_or(-1);
        EXPECT_EQ(fieldNames().first(), QStringLiteral("avatar"));
    }
    // Sixteen: the age's sheet has no "Everyone" yet.
    runtime->age = 16;
    // The page is opened again after the age is set, because the last pass of the loop left a page
    // built for 30.
    open().edit(QStringLiteral("age"));
    SocialVisibilitySheetModel *ageSheet = sheet<SocialVisibilitySheetModel>();
    ASSERT_TRUE(ageSheet);
    EXPECT_TRUE(ageSheet->ageNote());
    EXPECT_EQ(ageSheet->options().size(), 2);
}

TEST_F(ProfilePageLab, ASheetRetiresTheLiveActionsAndItsAnswerIsSaved)
{
    SocialProfilePageModel &model = open();
    // Taken before the sheet opens, so that the check below can demand a step of exactly one.
    const int generation = model.gate().generation();
    model.edit(QStringLiteral("about"));
    SocialAboutSheetModel *about = sheet<SocialAboutSheetModel>();
    ASSERT_TRUE(about);
    EXPECT_EQ(model.gate().generation(), generation + 1);
    EXPECT_FALSE(model.gate().routeCurrent());
    // A second sheet does not open over the first.
    model.edit(QStringLiteral("interests"));
    // The same pointer proves that the second edit() was ignored: it neither replaced the open
    // sheet nor queued another.
    EXPECT_EQ(model.sheet(), about);

    const QString text = QString(37, QLatin1Char('x'));
    about->edit(QString(), 0, text, int(text.size()), false);
    EXPECT_EQ(about->counter(), QStringLiteral("37/140"));
    about->apply();
    // Applying closes the sheet, makes the route current again and changes the draft. The stored
    // profile is looked at only after save().
    EXPECT_EQ(model.sheet(), nullptr);
    EXPECT_TRUE(model.gate().routeCurrent());
    EXPECT_TRUE(model.edited());
    EXPECT_EQ(model.draft()->about(), text);

    model.save();
    EXPECT_TRUE(runUntil([&] { return !model.saving(); }));
    EXPECT_EQ(model.message(), QStringLiteral("Profile updated successfully"));
    EXPECT_FALSE(model.edited());
    // Reads the service's committed record and not the page, so a success message without a write
    // would not pass.
    ASSERT_TRUE(runtime->local().committed());
    EXPECT_EQ(runtime->local().committed()->profile().about(), text);
}

TEST_F(ProfilePageLab, AnswerAfterFocusLossIsDropped)
{
    SocialProfilePageModel &model = open();
    model.edit(QStringLiteral("interests"));
    SocialInterestsSheetModel *interests = sheet<SocialInterestsSheetModel>();
    ASSERT_TRUE(interests);
    interests->toggle(wendl::code(wendl::ProfileInterest::music));
    // No turn of the loop runs between the loss of focus and apply(). The answer therefore has to
    // be dropped by a check made inside apply(), not by a notice that arrives later.
    probe.focused = false;
    interests->apply();
    EXPECT_FALSE(model.edited());
    EXPECT_TRUE(model.draft()->interests().empty());
}

TEST_F(ProfilePageLab, ASaveAfterAnotherWriterTurnsStaleAndRetryDropsTheEdits)
{
    SocialProfilePageModel &model = open();
    model.edit(QStringLiteral("about"));
    sheet<SocialAboutSheetModel>()->edit(QString(), 0, QStringLiteral("mine"), 4, false);
    sheet<SocialAboutSheetModel>()->apply();
    // The page already holds the edit "mine" when the other write commits, so there is something
    // to lose when the two versions meet.
    saveElsewhere(QStringLiteral("theirs"));
    EXPECT_TRUE(model.stale());
    EXPECT_EQ(model.failurePanel(), QStringLiteral("Error updating profile"));
    EXPECT_TRUE(model.disabled());
    // Editing and saving are blocked while stale.
    model.save();
    // Checked at once, without waiting: a refused save never enters the saving state.
    EXPECT_FALSE(model.saving());
    model.edit(QStringLiteral("about"));
    EXPECT_EQ(model.sheet(), nullptr);

    model.retry();
    // retry() has finished by the time it returns, so no wait is needed. The draft now holds the
    // other writer's text, "mine" is gone and nothing counts as edited.
    EXPECT_FALSE(model.stale());
    EXPECT_EQ(model.draft()->about(), QStringLiteral("theirs"));
    EXPECT_FALSE(model.edited());
}

TEST_F(ProfilePageLab, APickedPhotoAppliesOnlyWhenFocusReturnsInTime)
{
    SocialProfilePageModel &model = open();
    picker.next = PickedFile{pictureFile(), QStringLiteral("me.png")};

    // The picker took the focus, which comes back within the limit.
    picker.whileOpen = [this]() -> QCoro::Task<> {
        probe.focused = false;
        co_return;
    };
    model.edit(QStringLiteral("photo"));
    SocialPhotoMenuModel *menu = sheet<SocialPhotoMenuModel>();
    ASSERT_TRUE(menu);
    // There is no photo yet, so the menu has nothing to remove. The same check turns true once a
    // photo is in the draft.
    EXPECT_FALSE(menu->removeShown());
    menu->choose();
    EXPECT_TRUE(runUntil([&] { return model.choosingPhoto(); }, 1s));
    // Five seconds without focus lie within the limit. The choice is held back, and the photo must
    // not appear before the focus returns.
    pump(5s);
    EXPECT_FALSE(model.photo());
    probe.focused = true;
    // The photo is prepared by real work: the clock moves only while the workers are idle.
    waitForWorkers = true;
    // The wait is for the end of the choice and not for a photo, because a choice can also end
    // with nothing applied. The assertion after it tells the two apart.
    EXPECT_TRUE(runUntil([&] { return !model.choosingPhoto(); }, 30s));
    ASSERT_TRUE(model.photo());
    EXPECT_TRUE(model.edited());

    // Removing it: the menu offers it now.
    model.edit(QStringLiteral("photo"));
    ASSERT_TRUE(sheet<SocialPhotoMenuModel>()->removeShown());
    sheet<SocialPhotoMenuModel>()->remove();
    EXPECT_FALSE(model.photo());
    EXPECT_FALSE(model.publicChoice());

    // Focus that stays away past the limit: nothing is applied.
    model.edit(QStringLiteral("photo"));
    // `whileOpen` is still set, so the picker takes the focus a second time. Here no line gives it
    // back, and the choice has to end by itself within the 30 seconds.
    sheet<SocialPhotoMenuModel>()->choose();
    EXPECT_TRUE(runUntil([&] { return model.choosingPhoto(); }, 1s));
    EXPECT_TRUE(runUntil([&] { return !model.choosingPhoto(); }, 30s));
    EXPECT_FALSE(model.photo());
    // A choice dropped for lack of focus ends silently, unlike a file that cannot be decoded,
    // which leaves a message.
    EXPECT_TRUE(model.message().isEmpty());
}

TEST_F(ProfilePageLab, AnUndecodableFileShowsTheFileMessage)
{
    SocialProfilePageModel &model = open();
    const QString path = files.filePath(QStringLiteral("broken.jpg"));
    QFile broken(path);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    // Closing flushes the buffered bytes, so the reader finds the whole content on disk.
    broken.close();
    picker.next = PickedFile{path, QStringLiteral("broken.jpg")};
    // A file that fails at once can start and end the choice within one turn of the loop.
    const auto chose = std::make_shared<bool>(false);
    // Remembers that the choice was running at any change signal. Polling choosingPhoto() alone
    // could see false before the start and pass too early, or miss a short choice altogether. The
    // flag is shared because the connection lives as long as the page, which is longer than this
    // test's locals.
    QObject::connect(&model, &SocialProfilePageModel::changed, &model,
                     [chose, &model] { *chose = *chose || model.choosingPhoto(); });
    model.edit(QStringLiteral("photo"));
    sheet<SocialPhotoMenuModel>()->choose();
    EXPECT_TRUE(workUntil([&] { return *chose && !model.choosingPhoto(); }));
    EXPECT_EQ(model.message(), QStringLiteral("Unable to open this file."));
    EXPECT_FALSE(model.photo());
}

TEST_F(ProfilePageLab, StatusSheetSetsTheDeadlineAndPreviewShowsUnsavedEdits)
{
    SocialProfilePageModel &model = open();
    model.edit(QStringLiteral("availability"));
    SocialStatusSheetModel *status = sheet<SocialStatusSheetModel>();
    ASSERT_TRUE(status);
    // Durations are offered only for a status that can run out, so the list is empty until "busy"
    // is selected.
    EXPECT_TRUE(status->durations().isEmpty());
    status->selectAvailability(wendl::code(wendl::ProfileAvailability::busy));
    EXPECT_EQ(status->durations().size(), 3);
    status->apply();
    ASSERT_TRUE(model.deadline());
    // No duration was picked, so one hour is what the sheet uses by default for "busy".
    EXPECT_EQ(model.deadline()->length(), 1h);
    EXPECT_EQ(model.draft()->availability(), wendl::ProfileAvailability::busy);

    model.visibility(QStringLiteral("availability"));
    // A visibility sheet answers on the tap itself and needs no apply(), unlike the about,
    // interests and status sheets.
    sheet<SocialVisibilitySheetModel>()->tap(wendl::code(ProfileVisibility::everyone));
    EXPECT_EQ(visibilityShown(QStringLiteral("availability")), QStringLiteral("Everyone"));

    // Nothing has been saved at this point, so the "Busy" shown by the preview can only come from
    // the draft.
    model.openPreview();
    auto *preview = qobject_cast<SocialProfilePreviewModel *>(model.preview());
    ASSERT_TRUE(preview);
    EXPECT_FALSE(model.gate().routeCurrent());
    EXPECT_EQ(preview->display().value(QStringLiteral("availabilityText")).toString(), QStringLiteral("Busy"));
    preview->showPhoto();
    EXPECT_TRUE(preview->photoShown());
    // Changing the audience closes the enlarged photo, so what one audience sees is not left open
    // for the other.
    preview->setEveryone(false);
    EXPECT_FALSE(preview->photoShown());
    model.closePreview();
    EXPECT_TRUE(model.gate().routeCurrent());
}

TEST_F(ProfilePageLab, SaveGoesThroughTheCurrentPublicPhotoOwnerAndNotPastOneThatEnded)
{
    const std::shared_ptr<PublicProfilePhotoFeatureRuntime> owner = installPublicPhotos();
    ASSERT_TRUE(owner);

    // Each call works on a newly opened page and returns the message left after the save, which
    // keeps both runs alike except for the owner's end.
    const auto saveAbout = [&](const QString &text, bool ownerEnds) {
        SocialProfilePageModel &model = open();
        model.edit(QStringLiteral("about"));
        sheet<SocialAboutSheetModel>()->edit(QString(), 0, text, int(text.size()), false);
        sheet<SocialAboutSheetModel>()->apply();
        if (ownerEnds) {
            // The owner ends after the edit is applied and before save(). The page was thus opened
            // with a live owner and has to notice the end when it saves.
            EXPECT_FALSE(finish(owner->onClose()));
        }
        model.save();
        EXPECT_TRUE(runUntil([&] { return !model.saving(); }));
        return model.message();
    };
    EXPECT_EQ(saveAbout(QStringLiteral("Through the owner"), false), QStringLiteral("Profile updated successfully"));
    ASSERT_TRUE(runtime->local().committed());
    EXPECT_EQ(runtime->local().committed()->profile().about(), QStringLiteral("Through the owner"));

    EXPECT_EQ(saveAbout(QStringLiteral("Never stored"), true),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    // The first text is still committed, which shows that the page did not fall back to writing
    // past the ended owner.
    EXPECT_EQ(runtime->local().committed()->profile().about(), QStringLiteral("Through the owner"));
}

TEST_F(ProfilePageLab, ThePhotosEveryoneShowsOnlyWhileThePublicChoiceIsCurrent)
{
    const std::shared_ptr<PublicProfilePhotoFeatureRuntime> owner = installPublicPhotos();
    ASSERT_TRUE(owner);
    auto action = std::make_shared<SocialProfileAction>([] { return true; });
    // The photo is stored for contacts only. "Everyone" on the page can therefore come only from
    // the owner's approval and not from the stored visibility.
    auto saving = [](SocialProfileService &local, SocialProfileActionPtr action) -> QCoro::Task<> {
        QCoro::Task<LocalSocialProfileRecord> writing =
            local.save(action, std::nullopt, wendl::test::thumbnailOf(6'000),
                       wendl::SocialProfile({.photoVisibility = ProfileVisibility::contacts}), std::nullopt);
        co_await std::move(writing);
    };
    ASSERT_FALSE(finish(saving(runtime->local(), action)));
    // The approval follows the save, so the photo it concerns is already committed.
    ASSERT_FALSE(finish(owner->approval().approve(std::make_shared<SocialProfileAction>([] { return true; }))));
    ASSERT_TRUE(owner->approval().approved());

    open();
    // The row is polled because loading being over does not mean that the public choice has
    // reached the page.
    ASSERT_TRUE(runUntil([&] { return visibilityShown(QStringLiteral("photo")) == QStringLiteral("Everyone"); }))
        << visibilityShown(QStringLiteral("photo")).toStdString();
    // The owner ends: the choice it approved is no longer current.
    ASSERT_FALSE(finish(owner->onClose()));
    // The stored profile has not changed since the save above. With the approval out of play, the
    // row falls back to the stored visibility.
    EXPECT_TRUE(runUntil([&] { return visibilityShown(QStringLiteral("photo")) == QStringLiteral("My contacts"); }))
        << visibilityShown(QStringLiteral("photo")).toStdString();
}

TEST_F(ProfilePageLab, AFailedPublicSaveShowsThePanelWhoseRetryWithdrawsAndKeepsTheEditsForContacts)
{
    const std::shared_ptr<PublicProfilePhotoFeatureRuntime> owner = installPublicPhotos();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(approvePublicPhoto(0, wendl::test::thumbnailOf(6'000)));
    SocialProfilePageModel &model = open();
    // Waits until the page knows of the approved photo, so that the save below is one that
    // involves the public choice.
    ASSERT_TRUE(runUntil([&] { return visibilityShown(QStringLiteral("photo")) == QStringLiteral("Everyone"); }));

    // The save reaches the owner while the database refuses every write.
    model.edit(QStringLiteral("about"));
    sheet<SocialAboutSheetModel>()->edit(QString(), 0, QStringLiteral("Kept"), 4, false);
    sheet<SocialAboutSheetModel>()->apply();
    {
        // The lock lives until the end of this block, so it covers the whole save, wait included.
        // It is released before retryPublic(), which needs to write.
        const std::unique_ptr<SqliteConnection> lock = lockDatabase(0);
        model.save();
        ASSERT_TRUE(runUntil([&] { return !model.saving(); }));
    }
    // The failure is recorded by the owner's approval, which shows that the save went through it.
    // The page's public panel is built on that case and not on the stale or general one.
    ASSERT_TRUE(owner->approval().hasFailure());
    EXPECT_TRUE(model.publicFailurePanel());
    EXPECT_EQ(model.failurePanel(), lookupAppLocalizations(u"en")->socialPublicPhotoFailure());

    // Retry withdraws the public choice and keeps the page's edits, the photo for contacts only.
    model.retryPublic();
    ASSERT_TRUE(runUntil([&] { return !model.saving(); }));
    EXPECT_FALSE(model.publicFailurePanel());
    EXPECT_FALSE(owner->approval().approved());
    // Retrying does not save the edits. The page stays edited with "Kept" in the draft, and the
    // user still has to save.
    EXPECT_TRUE(model.edited());
    EXPECT_EQ(model.draft()->about(), QStringLiteral("Kept"));
    EXPECT_EQ(model.draft()->photoVisibility(), ProfileVisibility::contacts);
    EXPECT_EQ(visibilityShown(QStringLiteral("photo")), QStringLiteral("My contacts"));
}

TEST_F(ProfilePageLab, StoredEveryonePhotoShowsContactsWithoutThePublicFeature)
{
    auto action = std::make_shared<SocialProfileAction>([] { return true; });
    auto saving = [](SocialProfileService &local, SocialProfileActionPtr action) -> QCoro::Task<> {
        QCoro::Task<LocalSocialProfileRecord> writing = local.save(
            action, std::nullopt, std::nullopt, wendl::SocialProfile({.photoVisibility = ProfileVisibility::everyone}),
            std::nullopt);
        co_await std::move(writing);
    };
    // The value is written before open(), so the page loads it and does not turn stale.
    ASSERT_FALSE(finish(saving(runtime->local(), action)));
    open();
    // installPublicPhotos() was not called here. Without an owner to confirm the choice, the
    // stored "everyone" is shown as contacts.
    EXPECT_EQ(visibilityShown(QStringLiteral("photo")), QStringLiteral("My contacts"));
}

// The page as the program opens it from the settings route, on a node's own screen.
class ProfileScreenLab : public test::MeshScreenLab {
protected:
    // With `about` saved first when given.
    SocialProfilePageModel *openScreen(const char16_t *locale, const QString &about = QString())
    {
        // The locale is compared as a string view, since comparing the bare pointers would compare
        // addresses. English uses the lab's own screen, while another locale gets a plain node
        // whose window is mounted here with that locale.
        TestNode &me = locale == std::u16string_view(u"en") ? addWithScreen() : add();
        if (locale != std::u16string_view(u"en")) {
            // The services get the application without owning it, because it is a member of the
            // node.
            me.services().add(unowned(me.application));
            scope = std::make_unique<AppServiceContext>(me.services());
            window.mount(*scope, QByteArray(), locale, &me.ui);
        }
        me.application.setResumed(true);
        EXPECT_FALSE(finish(me.socialProfile().ready()));
        // Saved before the page opens, so the text is part of what the page loads and the editor
        // starts without edits.
        if (!about.isEmpty()) {
            auto saving = [](SocialProfileService &local, QString about) -> QCoro::Task<> {
                QCoro::Task<LocalSocialProfileRecord> writing =
                    local.save(std::make_shared<SocialProfileAction>([] { return true; }), std::nullopt, std::nullopt,
                               wendl::SocialProfile({.about = about}), std::nullopt);
                co_await std::move(writing);
            };
            EXPECT_FALSE(finish(saving(me.socialProfile().local(), about)));
        }
        openSocialProfilePage(me.services());
        QQuickItem *page = nullptr;
        // Three things have to hold: the page item exists, its model has loaded and the push
        // transition is over. The item is looked up on every pass because it is missing at first,
        // and the null check comes before its properties are read.
        EXPECT_TRUE(workUntil([&] {
            page = view().item("socialProfilePage");
            return page && !page->property("model").value<QObject *>()->property("loading").toBool() &&
                   !view().pushing();
        }));
        // Null when the page never appeared, so the tests assert the result before using it.
        return page ? qobject_cast<SocialProfilePageModel *>(page->property("model").value<QObject *>()) : nullptr;
    }
    // The fixture's own window is set only for a locale other than English, so its presence
    // decides which screen the helpers look at.
    test::StackWindow &view() { return window.window ? window : screen(0); }
    // Where the texts of every field row are drawn: all on one side, the reading direction's.
    void expectRowTextsAligned(Qt::Alignment side)
    {
        // A failed assertion in here leaves only this helper. The calling test goes on with its
        // remaining checks.
        for (const char *field : {"social-field-avatar", "social-field-photo", "social-field-about",
                                  "social-field-availability", "social-field-interests"}) {
            QQuickItem *row = view().item(field);
            ASSERT_TRUE(row) << field;
            for (const char *text : {"reflowTitle", "reflowSubtitle"}) {
                QQuickItem *label = wendl::test::findItem(row, QString::fromLatin1(text));
                ASSERT_TRUE(label) << field << " " << text;
                // The effective alignment takes layout mirroring into account, while the plain
                // horizontalAlignment property keeps its unmirrored value and would not show a
                // label that failed to mirror.
                EXPECT_EQ(Qt::Alignment(label->property("effectiveHorizontalAlignment").toInt()), side)
                    << field << " " << text << " \"" << label->property("text").toString().toStdString() << "\"";
            }
        }
    }

    // Declared before the window that is mounted on it, so that it is destroyed after the window.
    std::unique_ptr<AppServiceContext> scope;
    test::StackWindow window;
};

TEST_F(ProfileScreenLab, TheEditorItsSheetsAndThePreviewOnScreen)
{
    SocialProfilePageModel *model = openScreen(u"en");
    ASSERT_TRUE(model);
    for (const char *name : {"social-field-avatar", "social-field-photo", "social-field-about",
                             "social-field-availability", "social-field-interests",
                             "social-visibility-about", "social-save"}) {
        EXPECT_NE(view().item(name), nullptr) << name;
    }
    expectRowTextsAligned(Qt::AlignLeft);
    view().grab(QStringLiteral("social-profile-editor.png"));
    test::grabPageModes(*view().window, *view().engine, QStringLiteral("social_profile"), QStringLiteral("en"));

    model->edit(QStringLiteral("availability"));
    view().grab(QStringLiteral("social-profile-status-sheet.png"));
    // Dismissing closes the sheet without an answer, so the draft stays as loaded for the preview
    // pictures.
    qobject_cast<SocialStatusSheetModel *>(model->sheet())->dismiss();
    EXPECT_EQ(model->sheet(), nullptr);

    model->openPreview();
    // Waiting for the push to end keeps a half-finished transition out of the pictures.
    EXPECT_TRUE(workUntil([&] { return view().item("socialProfilePreviewPage") && !view().pushing(); }));
    view().grab(QStringLiteral("social-profile-preview.png"));
    test::grabPageModes(*view().window, *view().engine, QStringLiteral("social_profile_preview"), QStringLiteral("en"));
}

TEST_F(ProfileScreenLab, ArabicEditorMirrors)
{
    // A summary in Latin letters, as the user's own about text may be, follows the layout too.
    SocialProfilePageModel *model = openScreen(u"ar", QStringLiteral("Waving at the lake"));
    ASSERT_TRUE(model);
    EXPECT_NE(view().item("social-save"), nullptr);
    // Every row has to be right-aligned, including the about row, whose Latin summary would by
    // itself suggest the left side.
    expectRowTextsAligned(Qt::AlignRight);
    view().grab(QStringLiteral("social-profile-editor-ar.png"));
    test::grabPageModes(*view().window, *view().engine, QStringLiteral("social_profile"), QStringLiteral("ar"));

    model->openPreview();
    // Fatal here, since pictures taken without the preview on screen would show another page under
    // its name.
    ASSERT_TRUE(workUntil([&] { return view().item("socialProfilePreviewPage") && !view().pushing(); }));
    test::grabPageModes(*view().window, *view().engine, QStringLiteral("social_profile_preview"), QStringLiteral("ar"));
}

} // namespace
} // namespace wendloper
