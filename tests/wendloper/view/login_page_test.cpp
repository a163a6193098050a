// The first profile form offscreen, over a real login controller.
#include "view/pages/onboarding/login_page_model.h"

#include "profile_fixture.h"
#include "wendloper/view/page_pictures.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::settle;

// Drives the first profile form as a user would and checks both what it shows and what reaches the
// login controller and the preference store. The fixture builds the page in its constructor, with
// contacts restricted or not and inside the onboarding flow or not; tests then type through
// edit(), tap through save() and look items up by name. Tests that must change the fixture before
// the page exists use ProfileFixture directly and call show() themselves.
struct LoginPage : test::ProfileFixture {
    explicit LoginPage(bool restricted = false, bool inFlow = false) : ProfileFixture(restricted)
    {
        page = show(QByteArray("Login { objectName: \"page\"; anchors.fill: parent; inFlow: ") +
                    (inFlow ? "true" : "false") + " }");
        page = find("page");
        EXPECT_NE(page, nullptr);
    }
    void edit(const QString &text)
    {
        // The page's edit function is written in QML, so its untyped parameter has to be passed as
        // a QVariant. settle() lets the button and the texts follow before a test reads them.
        QMetaObject::invokeMethod(page, "edit", Q_ARG(QVariant, text));
        settle();
    }
    // The item must exist, as its property is read straight away; use shown() first where an item
    // may be absent.
    QString text(const char *name) const { return find(name)->property("text").toString(); }
    bool buttonEnabled() const { return find("loginSave")->isEnabled(); }
    void save()
    {
        QQuickItem *button = find("loginSave");
        // The position is in the button's own coordinates, so this taps its centre wherever the
        // layout puts it.
        tap(button, QPointF(button->width() / 2, button->height() / 2));
    }

    QQuickItem *page = nullptr;
};

TEST(LoginPage, TheNicknameCheckDecidesTheButtonAndTheTexts)
{
    LoginPage f;
    ASSERT_NE(f.page, nullptr);
    EXPECT_FALSE(f.buttonEnabled());
    EXPECT_TRUE(f.shown("loginInstructions"));
    EXPECT_EQ(f.text("loginInstructions"),
              QStringLiteral("Enter your Nickname to continue. Your Nickname must be at least 3 characters long."));
    EXPECT_TRUE(f.shown("onboarding-progress"));
    EXPECT_EQ(f.text("onboarding-progress"), QStringLiteral("Step 3 of 4"));
    EXPECT_EQ(f.text("loginSave"), QStringLiteral("Finish"));

    // Two characters are one short of the minimum, which keeps the instructions and is not yet
    // treated as an error; "abc" below reaches it.
    f.edit(QStringLiteral("ab"));
    EXPECT_FALSE(f.buttonEnabled());
    EXPECT_TRUE(f.shown("loginInstructions"));
    EXPECT_FALSE(f.shown("loginNicknameError"));
    f.edit(QStringLiteral("abc"));
    EXPECT_TRUE(f.buttonEnabled());
    EXPECT_FALSE(f.shown("loginInstructions"));

    // Both names have three characters, so their length is enough and only the character check can
    // refuse them.
    for (const QString &refused : {QStringLiteral("ab|"), QStringLiteral("ab@")}) {
        SCOPED_TRACE(refused.toStdString());
        f.edit(refused);
        EXPECT_FALSE(f.buttonEnabled());
        EXPECT_TRUE(f.shown("loginNicknameError"));
        EXPECT_EQ(f.text("loginNicknameError"), QStringLiteral("The character \"|\" is not allowed."));
    }

    // Clearing the field is an error, unlike the untouched empty form at the start, which shows
    // only the instructions.
    f.edit(QString());
    EXPECT_EQ(f.text("loginNicknameError"), QStringLiteral("Nickname cannot be empty."));
    EXPECT_FALSE(f.shown("loginNicknameAdjusted"));

    // 60 characters are cut to 40 in the field itself, and the notice tells the user that the text
    // was changed.
    f.edit(QString(60, QLatin1Char('n')));
    EXPECT_EQ(f.text("loginNickname"), QString(40, QLatin1Char('n')));
    EXPECT_TRUE(f.shown("loginNicknameAdjusted"));
    EXPECT_EQ(f.text("loginNicknameAdjusted"), QStringLiteral("Your nickname was adjusted to keep it readable."));
    // From then on, while no error is shown.
    f.edit(QStringLiteral("abcd"));
    EXPECT_TRUE(f.shown("loginNicknameAdjusted"));
}

TEST(LoginPage, ARefusedSaveShowsTheStorageNoticeUntilAGoodSave)
{
    LoginPage f;
    ASSERT_NE(f.page, nullptr);
    // The signal is declared in QML, so QQuickItem has no member to point to and the spy has to
    // find it by its text signature.
    QSignalSpy root(f.page, SIGNAL(rootRequested()));
    f.edit(QStringLiteral("Robin"));
    f.preferences->setFailWrites(true);
    f.save();
    EXPECT_TRUE(f.shown("loginStorageFailure"));
    EXPECT_EQ(f.text("loginStorageFailure"),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    // The button stays usable so the user can try again, and the page does not move on while
    // nothing has been written.
    EXPECT_TRUE(f.buttonEnabled());
    EXPECT_EQ(root.size(), 0);
    // The values set on the controller stay, and the next save writes them.
    EXPECT_EQ(f.login->username(), QStringLiteral("Robin"));

    f.preferences->setFailWrites(false);
    f.save();
    EXPECT_FALSE(f.shown("loginStorageFailure"));
    EXPECT_EQ(root.size(), 1);
    EXPECT_FALSE(f.buttonEnabled());
    // Read from the store and not from the controller, which already held the name after the
    // refused save.
    EXPECT_EQ(f.preferences->value(QStringLiteral("username")).toString(), QStringLiteral("Robin"));
}

TEST(LoginPage, InTheFlowASaveRunsOnlyTheCallbackWithTheChosenGender)
{
    LoginPage f(false, true);
    ASSERT_NE(f.page, nullptr);
    QSignalSpy root(f.page, SIGNAL(rootRequested()));
    QSignalSpy completed(f.page, SIGNAL(completed()));
    EXPECT_EQ(f.text("loginSave"), QStringLiteral("Continue"));
    // The spaces around the name must not be saved: the controller is expected to hold just
    // "Robin".
    f.edit(QStringLiteral("  Robin  "));
    auto *model = f.page->property("model").value<LoginPageModel *>();
    ASSERT_NE(model, nullptr);
    model->setGender(QVariant());
    model->setGender(QStringLiteral("F"));
    // An empty choice does not clear an earlier one, so the sequence empty, "F", empty leaves "F".
    model->setGender(QVariant());
    EXPECT_EQ(model->gender(), QStringLiteral("F"));
    f.save();
    EXPECT_EQ(completed.size(), 1);
    // Within the flow the save reports completed() and leaves the next step to its host, so
    // rootRequested() must not fire as well.
    EXPECT_EQ(root.size(), 0);
    EXPECT_EQ(f.login->username(), QStringLiteral("Robin"));
    EXPECT_EQ(f.login->gender(), QStringLiteral("F"));
}

TEST(LoginPage, RestrictedContactsShowProtectedModeAndLockTheVisibilitySwitchOff)
{
    LoginPage f(true);
    ASSERT_NE(f.page, nullptr);
    // The user's own setting is on, yet the switch below must show off: the restriction covers the
    // setting without overwriting it, which is why lifting it turns the switch on again.
    ASSERT_TRUE(f.login->discoverable());
    EXPECT_TRUE(f.shown("loginProtectedTitle"));
    EXPECT_EQ(f.text("loginProtectedTitle"), QStringLiteral("Your contacts, your space"));
    EXPECT_TRUE(f.shown("loginProtectedDescription"));
    QQuickItem *visible = f.find("loginVisible");
    ASSERT_NE(visible, nullptr);
    EXPECT_FALSE(visible->property("checked").toBool());
    EXPECT_FALSE(visible->isEnabled());

    f.contacts->setRestricted(false);
    settle();
    EXPECT_FALSE(f.shown("loginProtectedTitle"));
    EXPECT_TRUE(visible->property("checked").toBool());
    EXPECT_TRUE(visible->isEnabled());
}

TEST(LoginPage, WithoutCommunicationTheAgeGateStandsInForTheForm)
{
    test::ProfileFixture f;
    // Contacts that are not loaded leave communication disallowed. This is set before show(), so
    // the page is gated from its first frame.
    f.contacts->setLoaded(false);
    ASSERT_FALSE(f.login->communicationAllowed());
    f.show("Login { anchors.fill: parent }");
    EXPECT_TRUE(f.shown("loginAgeGate"));
    EXPECT_FALSE(f.shown("loginCard"));
    EXPECT_FALSE(f.shown("onboarding-progress"));
}

// The form in the program's frame, in light and dark, in English and in Arabic read from the right.
TEST(LoginPage, TheFormInEachAppearanceAndDirection)
{
    for (const char16_t *locale : {u"en", u"ar"}) {
        // A new fixture for each locale, because the locale has to be set before the page is
        // shown.
        test::ProfileFixture f;
        f.locale = locale;
        f.show("AppFrame { anchors.fill: parent\n  Login { anchors.fill: parent } }", 420, 760);
        ASSERT_TRUE(f.shown("loginCard"));
        test::grabPageModes(*f.window, f.engine, QStringLiteral("login"), QString::fromUtf16(locale));
    }
}

} // namespace
} // namespace wendloper
