// The Bitchat photo page on a whole node with a screen: a received photo hidden until "Show
// photo", hidden again when the window changes, a press during the entrance animation, the room's
// send form with its notice and the single close with true after a send, and the page's PNGs.
#include "view/pages/bitchat/bitchat_image_page.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "service/messaging/message_repository.h"
#include "testing/fake_foreground_probe.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "support/async_test_support.h"

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

constexpr int me = 0;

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

class BitchatImageLab : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    void SetUp() override
    {
        addWithScreen(false, GetParam());
        texts = lookupAppLocalizations(QStringView(GetParam()).left(2));
        AppServices &services = node(me).services();
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node(me).application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        node(me).application.setResumed(true);
    }
    void TearDown() override { stopAll(); }

    BitchatImageFactory receiving()
    {
        return [this](AppServices &services) {
            BitchatImageController::Inputs inputs;
            inputs.saveCopy = [](wendl::BitchatImageClip, std::function<bool()>) -> QCoro::Task<bool> {
                co_return false;
            };
            inputs.gate = [] { return true; };
            inputs.load = [this](std::function<bool()>) -> QCoro::Task<std::optional<wendl::BitchatImageClip>> {
                ++loads;
                std::optional<wendl::BitchatImageClip> clip = wendl::BitchatImageClip::inspect(photo);
                co_return clip;
            };
            return std::make_shared<BitchatImageController>(std::move(inputs),
                                                            services.read<MessageRepository>().historyGuards());
        };
    }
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
            inputs.preparer = [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> { co_return source; };
            inputs.fileName = QStringLiteral("image_20250101_120000.jpg");
            inputs.readMaximumFrameBytes = []() -> QCoro::Task<qint64> { co_return 4096; };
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

    BitchatImagePage *open(BitchatImageFactory factory, const QString &nickname)
    {
        wendl::runDetached(
            [](std::shared_ptr<std::optional<bool>> result, QPointer<QObject> context, BitchatImageFactory made,
               QString nickname) -> QCoro::Task<> {
                *result = co_await showBitchatImage(context, nickname, nullptr, std::move(made), [] { return true; });
            }(result, screen(me).item("first"), std::move(factory), nickname),
            QStringLiteral("photo page"));
        BitchatImagePage *page = nullptr;
        EXPECT_TRUE(runUntil([&] { return (page = shown()) != nullptr && page->controller(); }));
        EXPECT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        EXPECT_TRUE(runUntil([&] { return page && page->foreground(); }));
        return page;
    }
    BitchatImagePage *shown()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("bitchatImage")
                   ? qobject_cast<BitchatImagePage *>(item->property("model").value<QObject *>())
                   : nullptr;
    }
    QString text(const char *name) { return MeshScreenLab::text(me, name); }
    void grab(const char *name)
    {
        screen(me).grab(
            QStringLiteral("bitchat_image_%1_%2.png").arg(QLatin1String(name), QString::fromUtf16(GetParam()).left(2)));
    }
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
    std::shared_ptr<std::optional<bool>> result = std::make_shared<std::optional<bool>>();
    int loads = 0;
    int admitted = 0;
};

TEST_P(BitchatImageLab, AReceivedPhotoShowsOnRequestAndHidesWhenTheWindowChanges)
{
    BitchatImagePage *page = open(receiving(), QStringLiteral("<b>x</b>"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text("bitchat-image-title"), texts->socialProfilePhoto());
    EXPECT_EQ(MeshScreenLab::shown(me, "bitchat-image-nickname", "nickname").toString(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(text("bitchat-image-reveal"), texts->socialProfileShowPhoto());
    EXPECT_FALSE(MeshScreenLab::shown(me, "bitchat-image-photo").toBool());
    grab("hidden");

    // As during the entrance animation: the page is not yet in the foreground.
    page->setRouteState(true, false);
    page->press(page->generation());
    pump(100ms);
    EXPECT_EQ(loads, 0) << "Show photo does nothing before the page settled";
    page->setRouteState(true, true);

    click(me, "bitchat-image-reveal");
    ASSERT_TRUE(runUntil([&] { return page->controller()->clip().has_value(); }));
    wendl::test::settle();
    EXPECT_TRUE(MeshScreenLab::shown(me, "bitchat-image-photo").toBool());
    EXPECT_EQ(text("bitchat-image-save"), texts->saveFile());
    ASSERT_TRUE(workUntil([&] { return MeshScreenLab::shown(me, "bitchat-image-photo", "decoded").toBool(); }));
    grab("shown");
    grabDark("shown_dark");

    probe->focused = false;
    page->focusChanged();
    EXPECT_FALSE(page->controller()->clip()) << "switching windows hides the photo";
    probe->focused = true;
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
    ASSERT_TRUE(runUntil([&] { return page->controller()->canSend(); }));
    wendl::test::settle();
    ASSERT_TRUE(workUntil([&] { return MeshScreenLab::shown(me, "bitchat-image-photo", "decoded").toBool(); }));
    grab("send_form");
    QSignalSpy closes(page, &BitchatImagePage::closeRequested);
    click(me, "bitchat-image-send");
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }));
    EXPECT_TRUE(**result);
    EXPECT_EQ(closes.count(), 1);
    EXPECT_EQ(admitted, 1);
}

INSTANTIATE_TEST_SUITE_P(Locales, BitchatImageLab, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             return QString::fromUtf16(info.param).toStdString();
                         });

} // namespace
