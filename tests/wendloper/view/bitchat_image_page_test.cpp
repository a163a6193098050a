// The Bitchat photo page on a whole node with a screen: a received photo hidden until "Show
// photo", hidden again when the window changes, reported seen only while some of it is uncovered,
// a press during the entrance animation, the room's send form with its notice, the send failures'
// wording and the single close with true after a send, and the page's PNGs.
#include "view/pages/bitchat/bitchat_image_page.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "service/messaging/message_repository.h"
#include "service/shell/app_ui.h"
#include "testing/fake_foreground_probe.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "support/async_test_support.h"

#include <QBuffer>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// Index handed to node, screen, text and click throughout; the tests here drive this one node.
constexpr int me = 0;

// Encodes a plain one-colour picture, so the page decodes real JPEG data rather than a stub. The
// buffer writes into bytes without owning it, which is why bytes is declared first and outlives
// the buffer.
QByteArray jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(220, 120, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// The parameter is the locale. Both factories build controllers from closures over this fixture: a
// test sets frame or preparationFails before opening the page, and reads loads, displays and
// admitted afterwards.
class BitchatImageLab : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    void SetUp() override
    {
        // The node has to exist first, because the lines below swap one of its services and must
        // do so before any page opens.
        addWithScreen(false, GetParam());
        // The language code is the first two characters of the locale, so "en" gives the English
        // texts that labels are compared with.
        texts = lookupAppLocalizations(QStringView(GetParam()).left(2));
        AppServices &services = node(me).services();
        // The node's own gate goes before the replacement is added; if its removal reports an
        // error, setup stops here.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        // Focus is set before the gate is built on this probe, so the gate cannot start out
        // unfocused whatever the fake's default is.
        probe->focused = true;
        // The gate holds the probe by reference. The deleter therefore keeps a copy of the shared
        // pointer, and the probe lives until the gate is deleted even if the fixture's own pointer
        // goes first.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node(me).application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        node(me).application.setResumed(true);
    }
    // The page closures read members of this class, which are destroyed before those of the base
    // class, so the nodes are stopped while the members still exist.
    void TearDown() override { stopAll(); }

    // Factory for the viewing side: it fills load and onDisplayed and leaves out the picking and
    // sending inputs. It captures this, so the page must not outlive the fixture.
    BitchatImageFactory receiving()
    {
        return [this](AppServices &services) {
            BitchatImageController::Inputs inputs;
            inputs.saveCopy = [](wendl::BitchatImageClip, std::function<bool()>) -> QCoro::Task<bool> {
                co_return false;
            };
            // Permission is granted throughout, so when a photo stays hidden in these tests the
            // cause is the page's state and not this gate.
            inputs.gate = [] { return true; };
            // The counter goes up before the bytes are inspected, so a load that gives no clip is
            // counted too. An empty result would leave the controller without a clip and the waits
            // for one would fail.
            inputs.load = [this](std::function<bool()>) -> QCoro::Task<std::optional<wendl::BitchatImageClip>> {
                ++loads;
                std::optional<wendl::BitchatImageClip> clip = wendl::BitchatImageClip::inspect(photo);
                co_return clip;
            };
            // Counts the reports that the photo was seen; the tests expect 0 under a full cover
            // and 1 per showing.
            inputs.onDisplayed = [this](std::function<bool()>) -> QCoro::Task<> {
                ++displays;
                co_return;
            };
            return std::make_shared<BitchatImageController>(std::move(inputs),
                                                            services.read<MessageRepository>().historyGuards());
        };
    }
    // Factory for the send form: picking, preparing, measuring and admitting are all answered from
    // memory, with no file dialog and no network.
    BitchatImageFactory sending()
    {
        return [this](AppServices &services) {
            BitchatImageController::Inputs inputs;
            inputs.saveCopy = [](wendl::BitchatImageClip, std::function<bool()>) -> QCoro::Task<bool> {
                co_return false;
            };
            inputs.gate = [] { return true; };
            inputs.pick = [this]() -> QCoro::Task<AttachmentFilePtr> {
                AttachmentFilePtr file = std::make_shared<NamedMemoryFile>(photo, QStringLiteral("chosen.jpg"));
                co_return file;
            };
            inputs.preparer = [this](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
                // The switch is read when the preparation runs, not when the factory is made, so
                // one test can change it between pages.
                if (preparationFails) {
                    throw wendl::StateError(QStringLiteral("Preparation failed"));
                }
                // Without a failure the picked file passes through unchanged.
                co_return source;
            };
            inputs.fileName = QStringLiteral("image_20250101_120000.jpg");
            // The frame budget is read on request: 4096 lets the test photo through, while 1 makes
            // it too large.
            inputs.readMaximumFrameBytes = [this]() -> QCoro::Task<qint64> { co_return frame; };
            // Counts the hand-over and accepts it. The test expects the page to close with true
            // after this answer, and the counter shows that one press admitted one photo.
            inputs.admit = [this](std::shared_ptr<PreparedBitchatImage>, BitchatImageController::Action)
                -> QCoro::Task<bool> {
                ++admitted;
                co_return true;
            };
            inputs.isPublic = true;
            return std::make_shared<BitchatImageController>(std::move(inputs),
                                                            services.read<MessageRepository>().historyGuards());
        };
    }

    // Opens the page and waits until it can be pressed. A failed wait is recorded without
    // stopping, and null comes back if the page never appeared, so callers assert on the result
    // first.
    BitchatImagePage *open(BitchatImageFactory factory, const QString &nickname)
    {
        // The call ends only when the page closes, so it runs detached and leaves its answer in
        // result. The lambda captures nothing and takes all it needs as parameters: those are kept
        // in the coroutine frame, while captures would die with the temporary lambda at the first
        // suspension.
        wendl::runDetached(
            [](std::shared_ptr<std::optional<bool>> result, QPointer<QObject> context, BitchatImageFactory made,
               QString nickname) -> QCoro::Task<> {
                *result = co_await showBitchatImage(context, nickname, nullptr, std::move(made), [] { return true; });
            }(result, screen(me).item("first"), std::move(factory), nickname),
            QStringLiteral("photo page"));
        BitchatImagePage *page = nullptr;
        // Three waits in order: the page is on top and has its controller, the push animation is
        // over, and the page counts as foreground. A press before the last one would be ignored.
        EXPECT_TRUE(runUntil([&] { return (page = shown()) != nullptr && page->controller(); }));
        EXPECT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        EXPECT_TRUE(runUntil([&] { return page && page->foreground(); }));
        return page;
    }
    // Gives the page only when it is the navigator's current item. It is null without a navigator,
    // without a current item, or with another page on top, so the tests also use it to tell that
    // the page has closed.
    BitchatImagePage *shown()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("bitchatImage")
                   ? qobject_cast<BitchatImagePage *>(item->property("model").value<QObject *>())
                   : nullptr;
    }
    QString text(const char *name) { return MeshScreenLab::text(me, name); }
    // The locale is part of the file name, so the two runs do not overwrite each other:
    // grab("hidden") under "en" writes bitchat_image_hidden_en.png.
    void grab(const char *name)
    {
        screen(me).grab(
            QStringLiteral("bitchat_image_%1_%2.png").arg(QLatin1String(name), QString::fromUtf16(GetParam()).left(2)));
    }
    // The transition is finished after each switch so that no picture catches mixed colours, and
    // light is put back for whatever the test grabs next.
    void grabDark(const char *name)
    {
        ThemeController *theme = ThemeController::of(*screen(me).engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        grab(name);
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }

    const QByteArray photo = jpeg(320, 240);
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
    std::shared_ptr<const AppLocalizations> texts;
    // Empty while the page is open, then the value it closed with. It is shared because the
    // detached call in open writes it later and may hold it longer than the test body runs.
    std::shared_ptr<std::optional<bool>> result = std::make_shared<std::optional<bool>>();
    int loads = 0;
    int admitted = 0;
    int displays = 0;
    qint64 frame = 4096;
    bool preparationFails = false;
};

TEST_P(BitchatImageLab, AReceivedPhotoShowsOnRequestAndHidesWhenTheWindowChanges)
{
    // The nickname looks like markup on purpose: it must reach the screen character by character.
    BitchatImagePage *page = open(receiving(), QStringLiteral("<b>x</b>"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text("bitchat-image-title"), texts->socialProfilePhoto());
    EXPECT_EQ(MeshScreenLab::shown(me, "bitchat-image-nickname", "nickname").toString(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(text("bitchat-image-reveal"), texts->socialProfileShowPhoto());
    EXPECT_FALSE(MeshScreenLab::shown(me, "bitchat-image-photo").toBool());
    grab("hidden");

    // As during the entrance animation: the page is not yet in the foreground.
    page->setRouteState(true, false);
    // The generation is read after the state change, so the press is not stale; the missing
    // foreground is what stops it.
    page->press(page->generation());
    // Loading is a coroutine, so a load started by mistake gets time to run before the counter is
    // checked.
    pump(100ms);
    EXPECT_EQ(loads, 0) << "Show photo does nothing before the page settled";
    page->setRouteState(true, true);

    click(me, "bitchat-image-reveal");
    ASSERT_TRUE(runUntil([&] { return page->controller()->clip().has_value(); }));
    wendl::test::settle();
    EXPECT_TRUE(MeshScreenLab::shown(me, "bitchat-image-photo").toBool());
    EXPECT_EQ(text("bitchat-image-save"), texts->saveFile());
    // Having the clip does not yet mean having a picture: the item decodes it later, and the grabs
    // below need the decoded image.
    ASSERT_TRUE(workUntil([&] { return MeshScreenLab::shown(me, "bitchat-image-photo", "decoded").toBool(); }));
    EXPECT_TRUE(runUntil([&] { return displays == 1; })) << "a photo in the open is seen once it is laid out";
    grab("shown");
    grabDark("shown_dark");
    test::grabPageModes(*screen(me).window, *screen(me).engine, QStringLiteral("bitchat_image"),
                        QString::fromUtf16(GetParam()).left(2));

    probe->focused = false;
    // Changing the probe alone tells the page nothing; this call makes it look again. The clip is
    // checked straight after it, without a wait, so hiding has to happen inside the call.
    page->focusChanged();
    EXPECT_FALSE(page->controller()->clip()) << "switching windows hides the photo";
    probe->focused = true;
    // Getting the focus back must not bring the photo back: the page returns to its "Show photo"
    // button.
    page->focusChanged();
    wendl::test::settle();
    EXPECT_EQ(text("bitchat-image-reveal"), texts->socialProfileShowPhoto());
    EXPECT_FALSE(MeshScreenLab::shown(me, "bitchat-image-photo").toBool());
}

TEST_P(BitchatImageLab, TheRoomsSendFormWarnsAndClosesOnceWithTrue)
{
    BitchatImagePage *page = open(sending(), QStringLiteral("Bitchat \u00b7 #mesh"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text("bitchat-image-notice"), texts->bitchatPublicPhotoNotice());
    EXPECT_EQ(text("bitchat-image-reveal"), texts->socialProfileChoosePhoto());
    click(me, "bitchat-image-reveal");
    // The press only starts the work. Picking, preparing and measuring are coroutines, so the send
    // button is usable only once canSend turns true.
    ASSERT_TRUE(runUntil([&] { return page->controller()->canSend(); }));
    wendl::test::settle();
    ASSERT_TRUE(workUntil([&] { return MeshScreenLab::shown(me, "bitchat-image-photo", "decoded").toBool(); }));
    grab("send_form");
    // The spy is attached before the press so that it counts a close that comes at once.
    QSignalSpy closes(page, &BitchatImagePage::closeRequested);
    click(me, "bitchat-image-send");
    // result is filled when showBitchatImage returns, so this waits for the page to be closed, not
    // just for the photo to be admitted.
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }));
    EXPECT_TRUE(**result);
    EXPECT_EQ(closes.count(), 1);
    EXPECT_EQ(admitted, 1);
}

// A revealed received photo is reported seen when some of it lies inside the page body and outside
// every registered occlusion, even when scrolled partly out; one entirely covered is not.
TEST_P(BitchatImageLab, AShownPhotoIsReportedOnlyWhileSomeOfItIsUncovered)
{
    AppUi &ui = node(me).services().read<AppUi>();
    BitchatImagePage *page = open(receiving(), QStringLiteral("Bitchat"));
    ASSERT_NE(page, nullptr);
    QQuickItem *photoItem = screen(me).item("bitchat-image-photo");
    ASSERT_NE(photoItem, nullptr);
    // Measured anew on every call, in global coordinates, because layout and scrolling move the
    // photo during the test.
    const auto photoRect = [photoItem] {
        return QRectF(photoItem->mapToGlobal(QPointF(0, 0)), photoItem->size());
    };
    // Covers the whole photo: nothing of it is seen.
    const int cover = 0;
    // The address of cover is the key for removing the occlusion again. The rectangle is one unit
    // larger on each side, so rounding leaves no visible edge, and it follows the photo because it
    // is computed on demand.
    ui.addBitchatOcclusion(&cover, [&] { return std::optional<QRectF>(photoRect().adjusted(-1, -1, 1, 1)); });
    // The registered callback refers to locals of this test, so it must be removed on every way
    // out, including an assertion that returns early.
    const auto uncover = qScopeGuard([&] { ui.removeBitchatOcclusion(&cover); });
    click(me, "bitchat-image-reveal");
    ASSERT_TRUE(runUntil([&] { return page->controller()->clip().has_value(); }));
    ASSERT_TRUE(workUntil([&] { return MeshScreenLab::shown(me, "bitchat-image-photo", "decoded").toBool(); }));
    // The column may place the decoded photo a few frames later: its scroll offset below is taken
    // from where it finally lies.
    ASSERT_TRUE(runUntil([&] { return photoItem->height() > 0; }));
    wendl::test::settle();
    // The photo is decoded and laid out by now, so the cover is what keeps the count at 0.
    EXPECT_EQ(displays, 0) << "a photo entirely under an occlusion is not seen";

    // Scrolled until only its lower part is left inside the body, and no longer covered.
    QQuickItem *body = screen(me).item("bitchat-image-body");
    ASSERT_NE(body, nullptr);
    const QRectF bodyRect(body->mapToGlobal(QPointF(0, 0)), body->size());
    // Scrolls the photo's middle to the body's top edge. With the photo 100 below that edge and
    // 240 high, the shift is 100 + 120 = 220: its top then lies 120 above the edge and its lower
    // 120 stay inside.
    const qreal shift = photoRect().top() - bodyRect.top() + photoRect().height() / 2;
    // The content is made tall enough for the shift to be an allowed offset: the largest one
    // becomes shift plus the photo's height.
    body->setProperty("contentHeight", body->height() + shift + photoRect().height());
    body->setProperty("contentY", shift);
    ASSERT_TRUE(runUntil([&] { return photoRect().top() < bodyRect.top(); }));
    ASSERT_GT(photoRect().bottom(), bodyRect.top()) << "the photo is partly inside the body";
    // The cover goes only after the scrolling, so the photo is never uncovered while it is still
    // whole.
    ui.removeBitchatOcclusion(&cover);
    ASSERT_TRUE(runUntil([&] { return displays == 1; })) << "a photo partly scrolled out is seen";
    // Leaves time for a second report, which would raise the count to 2.
    pump(100ms);
    EXPECT_EQ(displays, 1) << "one report per showing";
}

// The problem line: a photo over the link budget asks for a smaller one; any other failure for
// another photo.
TEST_P(BitchatImageLab, TheProblemLineWordsTheSendFailures)
{
    struct Case {
        const char *name;
        qint64 frame;
        bool preparationFails;
        QString expected;
    };
    // Each case breaks one thing: a budget of 1 byte with working preparation, then an ample
    // budget with preparation that throws.
    for (const Case &entry : {Case{"over the budget", 1, false, texts->bitchatPhotoSmaller()},
                              Case{"preparation failed", 4096, true, texts->bitchatPhotoFailure()}}) {
        // Both fields are set before the page opens, as its closures read them through the
        // fixture.
        frame = entry.frame;
        preparationFails = entry.preparationFails;
        BitchatImagePage *page = open(sending(), QStringLiteral("Bitchat \u00b7 #mesh"));
        ASSERT_NE(page, nullptr) << entry.name;
        EXPECT_TRUE(text("bitchat-image-problem").isEmpty()) << entry.name;
        click(me, "bitchat-image-reveal");
        ASSERT_TRUE(runUntil([&] { return page->controller()->error() != nullptr; })) << entry.name;
        wendl::test::settle();
        EXPECT_EQ(text("bitchat-image-problem"), entry.expected) << entry.name;
        // The old page must be gone and its animation over before the next case opens one;
        // otherwise open could find the old page and return it.
        click(me, "bitchat-image-back");
        ASSERT_TRUE(runUntil([&] { return shown() == nullptr; })) << entry.name;
        ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); })) << entry.name;
    }
    // Checked once after both cases: neither failure got as far as handing a photo over.
    EXPECT_EQ(admitted, 0);
}

// Runs every test once in English and once in Arabic, so the pictures show both reading
// directions.
INSTANTIATE_TEST_SUITE_P(Locales, BitchatImageLab, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             // The locale becomes the end of the test name, where gtest takes only
                             // letters, digits and underscores.
                             return QString::fromUtf16(info.param).toStdString();
                         });

} // namespace
