// The received pictures' view: it paints the frames its texture id's sink is given, fitted and
// centred on black, and lets go only of a sink that is still its own.
#include "view/widgets/babyphone/received_video_view.h"

#include "platform/media/media_video_sinks.h"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <gtest/gtest.h>


using namespace wendloper;
namespace sinks = wendloper::platform::MediaVideoSinks;

namespace {

QVideoFrame frameOf(QSize size, QColor colour)
{
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_RGBA8888));
    EXPECT_TRUE(frame.map(QVideoFrame::WriteOnly));
    for (int y = 0; y < size.height(); ++y) {
        uchar *line = frame.bits(0) + y * frame.bytesPerLine(0);
        for (int x = 0; x < size.width(); ++x) {
            line[4 * x] = uchar(colour.red());
            line[4 * x + 1] = uchar(colour.green());
            line[4 * x + 2] = uchar(colour.blue());
            line[4 * x + 3] = 0xFF;
        }
    }
    frame.unmap();
    return frame;
}

QImage painted(ReceivedVideoView &view)
{
    QImage image(int(view.width()), int(view.height()), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    view.paint(&painter);
    return image;
}

} // namespace

TEST(ReceivedVideoView, PaintsTheSinksFramesFittedOnBlack)
{
    ReceivedVideoView view;
    view.setSize(QSizeF(80, 40));
    EXPECT_EQ(painted(view).pixelColor(40, 20), QColor(Qt::black)) << "black before any frame";

    const qint64 id = sinks::newTextureId();
    view.setTextureId(id);
    ASSERT_NE(sinks::sink(id), nullptr);
    sinks::sink(id)->setVideoFrame(frameOf(QSize(4, 3), Qt::red));
    ASSERT_TRUE(view.hasFrame());
    // 4:3 in 80 by 40: 53⅓ by 40, centred.
    EXPECT_NEAR(view.pictureRect().width(), 160.0 / 3, 0.01);
    EXPECT_NEAR(view.pictureRect().left(), (80 - 160.0 / 3) / 2, 0.01);
    const QImage image = painted(view);
    EXPECT_EQ(image.pixelColor(40, 20), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(3, 20), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(77, 20), QColor(Qt::black));

    // An invalid frame takes the picture away.
    sinks::sink(id)->setVideoFrame(QVideoFrame());
    EXPECT_FALSE(view.hasFrame());

    // No id: the sink is given back and the last picture goes.
    sinks::sink(id)->setVideoFrame(frameOf(QSize(4, 3), Qt::red));
    view.setTextureId(-1);
    EXPECT_EQ(sinks::sink(id), nullptr);
    EXPECT_FALSE(view.hasFrame());
}

TEST(ReceivedVideoView, LetsGoOnlyOfItsOwnSink)
{
    const qint64 id = sinks::newTextureId();
    auto first = std::make_unique<ReceivedVideoView>();
    first->setTextureId(id);
    ReceivedVideoView second;
    second.setTextureId(id);
    // The id's frames now go to the second view, and the first one going leaves them there.
    first.reset();
    ASSERT_NE(sinks::sink(id), nullptr);
    sinks::sink(id)->setVideoFrame(frameOf(QSize(2, 2), Qt::green));
    EXPECT_TRUE(second.hasFrame());

    // Another id: the old one is freed, frames for the new one are shown.
    const qint64 next = sinks::newTextureId();
    second.setTextureId(next);
    EXPECT_EQ(sinks::sink(id), nullptr);
    EXPECT_FALSE(second.hasFrame());
    sinks::sink(next)->setVideoFrame(frameOf(QSize(2, 2), Qt::green));
    EXPECT_TRUE(second.hasFrame());
    second.setTextureId(-1);
}
