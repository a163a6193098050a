// The community gate as the root shows it: the real root router over the real policy service
// and its preference store, with gates for the profile, the age and the contact policy that the
// test sets. The gate form shows the onboarding step only for an incomplete profile, the
// protected-mode principle for restricted contacts, refuses back, and leaves once accepted.
#include "controller/app_service_context.h"
#include "controller/loading_controller.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/shell/shell_ports.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_preference_store.h"
#include "view/pages/root/root_router.h"

#include "wendloper/service/storage/database_test_support.h"
#include "wendloper/view/window_picture.h"

#include "support/async_test_support.h"
#include "support/glyph_coverage.h"
#include "support/quick_items.h"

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

using wendl::test::findItem;
using wendl::test::run;
using wendl::test::settle;

// Profile and age ports in one object. Age access starts as allowed, so the age gate does not
// stand in the way and the route depends on the terms.
class Gates final : public ProfileGate, public AgeAccessGate {
public:
    QBindable<bool> bindableProfileLoading() override { return &profileLoading; }
    QBindable<bool> bindableUserInfoComplete() override { return &complete; }
    QBindable<QString> bindableLocalDeviceId() override { return &deviceId; }
    bool canCommunicate() const override { return false; }
    QBindable<AgeAccess> bindableAccess() override { return &access; }
    QCoro::Task<> refresh() override { co_return; }

    QProperty<bool> profileLoading{false};
    QProperty<bool> complete{false};
    QProperty<QString> deviceId{QStringLiteral("device-1")};
    QProperty<AgeAccess> access{AgeAccess::allowed};
};

// Keeps just the text of each snack bar, in order, so a test can check what the user was told
// without a shell to draw it.
class RecordingMessenger final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { shown.append(snackBar.text); }
    QStringList shown;
};

class CommunityGate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    // The window goes first because its QML reads the services through the context. The messenger
    // is detached next, and the policy is closed last, when no page can call it any more.
    void TearDown() override
    {
        window_.reset();
        settle();
        ui_->detach();
        if (policy_) {
            run(policy_->onClose());
        }
    }

    // The root over the policy loaded from the stored terms version (none: a new user).
    void start(std::optional<int> termsVersion, bool complete, bool restricted)
    {
        // The version is stored before the policy is created, since the policy has to find it when
        // it loads. With no value nothing is written, as for a new user.
        if (termsVersion) {
            preferences_.put(QString::fromLatin1(CommunityPolicyService::kTermsVersionKey), qint64(*termsVersion));
        }
        policy_ = std::make_shared<CommunityPolicyService>(preferences_, FeatureStore(*db_.service));
        // Waits until the stored version is loaded, so that the root's first route is chosen from
        // the real state and not from a default.
        run(policy_->ready());
        // Profile and contact state are set before the window exists, so the page is built with
        // them instead of changing under the test.
        gates_->complete = complete;
        contacts_->setRestricted(restricted);
        settle();
        auto loading = std::make_shared<LoadingController>(services_);
        loading->setLoading(false);
        services_.add(loading);
        services_.add<ProfileGate>(gates_);
        services_.add<AgeAccessGate>(gates_);
        services_.add(policy_);
        // The same policy is registered a second time under the port type, so the gate reads the
        // very state that accepting changes.
        services_.add<CommunityTermsGate>(policy_);
        services_.add<ContactRestriction>(contacts_);
        ui_->attachMessenger(&messenger_);
        services_.add(ui_);
        scope_ = std::make_unique<AppServiceContext>(services_);
        // The context must be provided before the QML is created, because Root reaches the
        // services through it while it is being built.
        AppServiceContext::provide(*engine_.rootContext(), scope_.get());
        // The tests compare English texts, so the language is fixed here and does not depend on
        // the machine's locale.
        LocaleController::of(engine_)->setLocale(AppLocale(u"en"));
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { visible: true; width: 480; height: 900\n"
                          "  Root { objectName: 'testRoot'; anchors.fill: parent } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/community_gate_test.qml")));
        // If the QML fails to load, or its root is not a window, the cast gives null and the
        // assertion prints the component's errors.
        window_.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        settle();
    }

    QQuickItem *item(const char *name) const
    {
        return findItem(window_->contentItem(), QString::fromLatin1(name));
    }
    // Looked up from the root item on each call; null means that the root itself was not found.
    RootRouter *router() const
    {
        QQuickItem *root = item("testRoot");
        return root ? root->property("router").value<RootRouter *>() : nullptr;
    }
    // Saves a picture for a person to look at and checks that it could be written. It compares no
    // pixels, so a changed look does not fail a test.
    void grab(const QString &name)
    {
        settle();
        // Gives running animations a moment, so the picture is less likely to catch a half-drawn
        // page.
        QTest::qWait(50);
        const QString dir = QStringLiteral(WENDL_SCREENSHOT_DIR);
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(test::redrawnGrab(*window_).save(QDir(dir).filePath(name))) << name.toStdString();
    }

    // Members are destroyed from the bottom up: the window before its scope, the engine before the
    // services, and the database after the policy that stores into it.
    test::DatabaseFixture db_;
    FakePreferenceStore preferences_;
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
    std::shared_ptr<FakeContactAccess> contacts_ = std::make_shared<FakeContactAccess>();
    ApplicationState state_;
    std::shared_ptr<AppUi> ui_ = std::make_shared<AppUi>(state_);
    RecordingMessenger messenger_;
    AppServices services_;
    QQmlEngine engine_;
    std::unique_ptr<AppServiceContext> scope_;
    std::unique_ptr<QQuickWindow> window_;
};

TEST_F(CommunityGate, ANewUserWithAnIncompleteProfileSeesStepTwo)
{
    // No stored terms, an incomplete profile and unrestricted contacts.
    start(std::nullopt, false, false);
    ASSERT_EQ(router()->route(), RootRoute::Community);
    ASSERT_NE(item("communityPage"), nullptr);
    QQuickItem *progress = item("onboarding-progress");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->property("text").toString(), QStringLiteral("Step 2 of 4"));
    EXPECT_FALSE(item("community-back")->isVisible());
    EXPECT_EQ(item("community-agree")->property("text").toString(), QStringLiteral("Accept and continue"));
    // An empty list means that the page has no character its fonts cannot draw.
    EXPECT_EQ(wendl::test::uncoveredGlyphs(item("communityPage")), QStringList());
    grab(QStringLiteral("community-gate-en.png"));

    // Back and Escape are refused: the page stays.
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    QTest::keyClick(window_.get(), Qt::Key_Back);
    settle();
    EXPECT_NE(item("communityPage"), nullptr);
    EXPECT_EQ(router()->route(), RootRoute::Community);
}

TEST_F(CommunityGate, EarlierTermsWithACompleteProfileShowTheGateWithoutTheStep)
{
    // Version 2 is stored, the profile is complete and contacts are restricted. The stored version
    // counts as an earlier one, so the gate still appears.
    start(2, true, true);
    ASSERT_EQ(router()->route(), RootRoute::Community);
    EXPECT_TRUE(policy_->acceptedEarlierTerms());
    // The item exists but is hidden: with a complete profile there is no onboarding to count steps
    // for.
    EXPECT_FALSE(item("onboarding-progress")->isVisible());
    EXPECT_TRUE(item("community-agree")->isVisible());
    // Restricted contacts: the protected-mode principle in place of the public one.
    QQuickItem *principle = item("community-principle-public");
    ASSERT_NE(principle, nullptr);
    // The expected text comes from the same localisation lookup, so rewording the string does not
    // break the test; what is checked is which string was chosen.
    EXPECT_EQ(principle->property("text").toString(),
              lookupAppLocalizations(AppLocale(u"en"))->protectedModeDescription());
}

TEST_F(CommunityGate, AcceptShowsProgressAFailingStoreKeepsThePageAndSuccessMovesOn)
{
    start(std::nullopt, true, false);
    ASSERT_EQ(router()->route(), RootRoute::Community);
    EXPECT_EQ(item("community-principle-public")->property("text").toString(),
              lookupAppLocalizations(AppLocale(u"en"))->communityPublicSummary());

    // Holding the store keeps the accept unfinished, which makes the busy state last long enough
    // to be checked and pictured.
    preferences_.hold();
    QQuickItem *agree = item("community-agree");
    ASSERT_TRUE(QMetaObject::invokeMethod(agree, "clicked"));
    settle();
    // While the write is open the button is disabled, so a second tap cannot start another accept.
    EXPECT_FALSE(agree->isEnabled());
    EXPECT_TRUE(item("community-agree-progress")->isVisible());
    grab(QStringLiteral("community-gate-busy-en.png"));
    // Set before the release, so the write already waiting is the one that fails.
    preferences_.setFailWrites(true);
    preferences_.release();
    settle();
    EXPECT_EQ(messenger_.shown, QStringList{QStringLiteral("Something went wrong. Please try again.")});
    EXPECT_EQ(router()->route(), RootRoute::Community);
    ASSERT_NE(item("communityPage"), nullptr);
    // After the failure the button is enabled again, which the second attempt below depends on.
    EXPECT_TRUE(item("community-agree")->isEnabled());

    preferences_.setFailWrites(false);
    ASSERT_TRUE(QMetaObject::invokeMethod(item("community-agree"), "clicked"));
    settle();
    EXPECT_TRUE(policy_->termsAccepted());
    // The route changes as soon as the terms are stored, but the page may still be leaving, so its
    // disappearance is awaited separately.
    EXPECT_EQ(router()->route(), RootRoute::Home);
    EXPECT_TRUE(QTest::qWaitFor([this] { return item("communityPage") == nullptr; }, 5000));
    grab(QStringLiteral("community-gate-accepted-en.png"));
}

} // namespace
} // namespace wendloper
