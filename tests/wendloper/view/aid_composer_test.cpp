// The mutual-aid composer: presets and their quick-message code, type and category changes, the
// 2048-byte rule, the error line of a failed publish, and the dialog that refuses to close while
// the post is being sent.
#include "view/widgets/common/aid_composer.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"

#include "core/async.h"
#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::AidCategory;
using wendl::AidType;
using wendl::test::findItem;
using wendl::test::run;
using wendl::test::settle;

// A composer whose publish callback records the drafts and fails with `failure` when set.
class AidComposerDecisions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The draft is recorded before the failure is thrown, so a failed attempt is counted too.
        // failure_ is read on each call, which lets a test set it after SetUp. Rethrowing inside
        // the coroutine delivers the error through the task the model awaits.
        model_.setPublish([this](AidDraft draft) -> QCoro::Task<> {
            drafts_.push_back(draft);
            if (failure_) {
                std::rethrow_exception(failure_);
            }
            co_return;
        });
        QObject::connect(&model_, &AidComposerModel::closeRequested, [this] { ++closes_; });
    }

    AidComposerModel model_;
    std::vector<AidDraft> drafts_;
    std::exception_ptr failure_;
    int closes_ = 0;
};

TEST_F(AidComposerDecisions, ThePresetWaterSetsItsCategoryAndTravelsAsItsCode)
{
    EXPECT_EQ(model_.type(), AidType::need);
    EXPECT_EQ(model_.category(), AidCategory::other);
    EXPECT_FALSE(model_.canPublish());
    model_.applyPreset(3);
    EXPECT_EQ(model_.category(), AidCategory::water);
    EXPECT_EQ(model_.details(), QStringLiteral("I need water"));
    // Comparing the whole draft shows that the text travels along with the code 3 and is not
    // replaced by it.
    EXPECT_EQ(model_.draft(), (AidDraft{{AidType::need, AidCategory::water}, QStringLiteral("I need water"), 3}));
    run(model_.send());
    ASSERT_EQ(drafts_.size(), 1u);
    EXPECT_EQ(drafts_[0].express, 3);
    EXPECT_EQ(closes_, 1);
    EXPECT_TRUE(model_.sending()) << "sending stays on until the dialog has closed";
}

TEST_F(AidComposerDecisions, AnEditDropsThePresetCodeForGood)
{
    model_.applyPreset(4);
    EXPECT_EQ(model_.category(), AidCategory::care);
    // Dropping the last letter makes this an edit. Typing it back restores the preset's exact
    // text, yet the code stays gone: it comes from applying a preset, not from comparing texts.
    // The category the preset set is kept.
    model_.editDetails(QStringLiteral("I need medical car"));
    EXPECT_EQ(model_.draft().express, std::nullopt);
    model_.editDetails(QStringLiteral("I need medical care"));
    EXPECT_EQ(model_.draft().express, std::nullopt);
    EXPECT_EQ(model_.draft().aid.category, AidCategory::care);
}

TEST_F(AidComposerDecisions, ChangingTypeOrCategoryClearsOnlyAnUntouchedPreset)
{
    const struct {
        const char *name;
        bool edit;
        std::function<void(AidComposerModel &)> change;
        QString details;
    } cases[] = {
        {"offer after an untouched preset", false, [](AidComposerModel &m) { m.chooseType(true); }, QString()},
        {"offer after an edited preset", true, [](AidComposerModel &m) { m.chooseType(true); },
         QStringLiteral("I need help!")},
        {"another category after an untouched preset", false,
         [](AidComposerModel &m) { m.chooseCategory(wendl::code(AidCategory::food)); }, QString()},
        {"another category after an edited preset", true,
         [](AidComposerModel &m) { m.chooseCategory(wendl::code(AidCategory::food)); },
         QStringLiteral("I need help!")},
        {"the same category again", false,
         [](AidComposerModel &m) { m.chooseCategory(wendl::code(AidCategory::other)); }, QStringLiteral("I need help")},
        {"the same type again", false, [](AidComposerModel &m) { m.chooseType(false); }, QStringLiteral("I need help")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a new model, because the change made by one row would alter the
        // starting type or category of the next.
        AidComposerModel model;
        model.applyPreset(2);
        if (c.edit) {
            model.editDetails(QStringLiteral("I need help!"));
        }
        c.change(model);
        EXPECT_EQ(model.details(), c.details);
    }
    AidComposerModel model;
    model.applyPreset(2);
    // The table compares only the texts; this checks that the code survives as well.
    model.chooseCategory(wendl::code(AidCategory::other));
    EXPECT_EQ(model.draft().express, 2) << "the same category keeps the preset";
}

TEST_F(AidComposerDecisions, OffersHaveNoPresets)
{
    EXPECT_TRUE(model_.showsPresets());
    EXPECT_EQ(model_.presets().size(), 3);
    model_.chooseType(true);
    EXPECT_FALSE(model_.showsPresets());
    // For an offer, applying a preset does nothing: the details stay empty. Typing the words of
    // preset 3 by hand does not bring its code either.
    model_.applyPreset(3);
    EXPECT_EQ(model_.details(), QString());
    model_.editDetails(QStringLiteral("I need water"));
    EXPECT_EQ(model_.draft().express, std::nullopt);
}

TEST_F(AidComposerDecisions, TheTrimmedDescriptionMayHave2048Utf8Bytes)
{
    // "é" is two bytes in UTF-8: 1024 of them are 2048 bytes.
    const QString exact = QString(1024, QChar(0xE9));
    // The surrounding whitespace adds five bytes to the 2048, so this passes only if the limit is
    // applied after trimming.
    model_.editDetails(QStringLiteral("  \n") + exact + QStringLiteral("\t "));
    EXPECT_TRUE(model_.canPublish());
    EXPECT_EQ(model_.detailsError(), QString());
    EXPECT_EQ(model_.draft().text, exact);

    // One ASCII letter more makes 2049 bytes, although the text has just 1025 characters: the
    // limit counts bytes.
    model_.editDetails(exact + QStringLiteral("x"));
    EXPECT_FALSE(model_.canPublish());
    EXPECT_EQ(model_.detailsError(), QStringLiteral("Keep it short: maximum 2,048 UTF-8 bytes."));
    // send() is called directly, past the disabled button, to show that it checks the draft
    // itself.
    run(model_.send());
    EXPECT_TRUE(drafts_.empty()) << "the send refuses too long a draft as well";

    model_.editDetails(QStringLiteral("   "));
    EXPECT_FALSE(model_.canPublish());
    EXPECT_TRUE(model_.detailsBlank());
}

TEST_F(AidComposerDecisions, AFailedPublishShowsItsErrorAndKeepsTheDraft)
{
    // Both the error's type and its message count. A StateError with the rate limit message gets
    // the waiting text; the same type with another message, or the same message in an
    // ArgumentError, gets the general one.
    const struct {
        const char *name;
        std::exception_ptr failure;
        QString error;
    } cases[] = {
        {"rate limit", std::make_exception_ptr(wendl::StateError(QStringLiteral("Public rate limit"))),
         QStringLiteral("Please wait before posting again.")},
        {"refused post", std::make_exception_ptr(wendl::StateError(QStringLiteral("Public posting unavailable"))),
         QStringLiteral("Something went wrong. Please try again.")},
        {"rate limit of another kind", std::make_exception_ptr(wendl::ArgumentError(QStringLiteral("Public rate limit"))),
         QStringLiteral("Something went wrong. Please try again.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        failure_ = c.failure;
        model_.editDetails(QStringLiteral("Two phone chargers"));
        model_.chooseType(true);
        model_.editDetails(QStringLiteral("Two phone chargers"));
        run(model_.send());
        // Unlike a successful send, a failed one turns sending off again, so the user can edit the
        // kept draft and retry.
        EXPECT_FALSE(model_.sending());
        EXPECT_EQ(model_.errorText(), c.error);
        EXPECT_EQ(model_.details(), QStringLiteral("Two phone chargers"));
        EXPECT_TRUE(model_.canPublish());
        // The model is shared by all rows, so zero here means that no failure so far has asked the
        // dialog to close.
        EXPECT_EQ(closes_, 0);
        // The next edit clears the error line.
        model_.editDetails(QStringLiteral("Two phone chargers."));
        EXPECT_EQ(model_.errorText(), QString());
    }
}

class AidComposerScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        scope_ = std::make_unique<AppServiceContext>(services_);
        AppServiceContext::provide(*engine_.rootContext(), scope_.get());
        // The test compares English texts, so the language is fixed before the window is created.
        LocaleController::of(engine_)->setLocale(AppLocale(u"en"));
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { visible: true; width: 520; height: 900\n"
                          "  Item { objectName: 'anchor'; anchors.fill: parent } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/aid_composer_test.qml")));
        window_.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    void TearDown() override
    {
        // The window goes while its engine still exists, and settle() then lets deferred deletions
        // run before the members are destroyed.
        window_.reset();
        settle();
    }

    QQuickItem *item(const char *name) const
    {
        return findItem(window_->contentItem(), QString::fromLatin1(name));
    }

    AppServices services_;
    QQmlEngine engine_;
    std::unique_ptr<AppServiceContext> scope_;
    std::unique_ptr<QQuickWindow> window_;
};

TEST_F(AidComposerScreen, WhileSendingEveryControlIsDisabledAndEscapeDoesNotClose)
{
    // The publish callback waits on this, so the composer stays in its sending state until the
    // test completes it. It and the two locals below are used by the detached coroutine through
    // pointers and must outlive it, hence the final wait for `closed`.
    wendl::Completer<void> published;
    std::vector<AidDraft> drafts;
    bool closed = false;
    wendl::runDetached(
        [](QObject *anchor, wendl::Completer<void> *published, std::vector<AidDraft> *drafts,
           bool *closed) -> QCoro::Task<> {
            // The callback captures plain pointers, and showAidComposer returns only after the
            // dialog has closed, so `closed` tells whether it is still open.
            co_await showAidComposer(anchor, [published, drafts](AidDraft draft) -> QCoro::Task<> {
                drafts->push_back(draft);
                co_await published->future();
            });
            *closed = true;
        }(item("anchor"), &published, &drafts, &closed),
        QStringLiteral("composer"));
    settle();
    ASSERT_TRUE(QTest::qWaitFor([this] { return item("aid-composer-content") != nullptr; }, 5000));
    auto *model = window_->contentItem()->findChild<AidComposerModel *>();
    ASSERT_NE(model, nullptr);
    model->applyPreset(3);
    settle();
    EXPECT_EQ(item("aid-details")->property("text").toString(), QStringLiteral("I need water"));
    EXPECT_EQ(item("aid-category-label")->property("text").toString(), QStringLiteral("Water"));
    ASSERT_TRUE(item("aid-publish")->isEnabled());
    ASSERT_TRUE(QMetaObject::invokeMethod(item("aid-publish"), "clicked"));
    settle();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].express, 3);
    // Cancel is on the list as well: while the post is on its way, the dialog offers no control
    // that would close it.
    for (const char *name : {"aid-need", "aid-offer", "aid-category", "aid-details", "aid-publish", "aid-cancel"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(item(name), nullptr);
        EXPECT_FALSE(item(name)->isEnabled());
    }
    EXPECT_EQ(item("aid-publish")->property("text").toString(), QStringLiteral("Sending"));
    // Gives the controls time to take on their disabled look before the picture is taken.
    QTest::qWait(50);
    const QString dir = QStringLiteral(WENDL_SCREENSHOT_DIR);
    EXPECT_TRUE(QDir().mkpath(dir));
    EXPECT_TRUE(test::redrawnGrab(*window_).save(QDir(dir).filePath(QStringLiteral("aid-composer-sending-en.png"))));
    // Escape normally closes a Qt Quick popup, so it is a way out that disabling the buttons does
    // not cover.
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(closed);
    EXPECT_NE(item("aid-composer-content"), nullptr);

    // Completing the publish lets the pending send finish, and the same dialog that ignored Escape
    // then closes by itself.
    published.complete();
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&closed] { return closed; }, 5000));
}

} // namespace
} // namespace wendloper
