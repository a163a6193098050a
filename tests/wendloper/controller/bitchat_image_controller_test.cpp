// The Bitchat photo controller over a real history guard registry: the purpose check at
// construction, a received photo revealed and saved, a new photo chosen while the picker's dialog
// holds the focus, preparation and budget refusals, the hand-over, and the whole-history erasure.
#include "controller/bitchat_image_controller.h"

#include "service/bitchat/bitchat_history_errors.h"
#include "service/messaging/message_history_guards.h"

#include "media/media_exceptions.h"
#include "support/async_test_support.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Clip = std::optional<wendl::BitchatImageClip>;
using wendl::test::run;
using wendl::test::settle;

const QString kFileName = QStringLiteral("image_20250101_120000.jpg");

// A single flat colour compresses to a small file, so the pixel size is what a test controls; file
// size is added separately where it matters.
QByteArray jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// An action whose check always holds. Each call makes a new one, so no two steps of a test share
// an action.
std::shared_ptr<wendl::SocialProfileAction> gesture()
{
    return std::make_shared<wendl::SocialProfileAction>([] { return true; });
}

// Also true for types derived from E. The pointer must not be null, because std::rethrow_exception
// requires an exception.
template<typename E>
bool holds(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Gives an empty text for exceptions outside the WendlError family. As in holds(), the pointer
// must not be null.
QString messageOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const wendl::WendlError &failure) {
        return failure.message();
    } catch (...) {
        return {};
    }
}

// The callbacks read the fixture's fields when they are called, so a test can change what is
// stored, picked or allowed after the controller has been built.
class BitchatImageControllerTest : public ::testing::Test {
protected:
    // The controller is closed before the guards it was built on. It may be null when a test has
    // already closed and dropped it.
    void TearDown() override
    {
        if (controller) {
            run(controller->onClose());
        }
        run(guards.close());
        settle();
    }

    // A complete receive purpose: it has load but neither pick nor admit.
    BitchatImageController::Inputs receiving()
    {
        BitchatImageController::Inputs inputs;
        inputs.saveCopy = [this](wendl::BitchatImageClip clip, std::function<bool()> current) -> QCoro::Task<bool> {
            ++saves;
            if (saveGate) {
                // The bytes are recorded and current() is asked only after the gate opens, so a
                // save that was overtaken while waiting reports that it no longer counts.
                const wendl::Future<void> gate = *saveGate;
                co_await gate;
            }
            savedBytes = clip.content();
            co_return current();
        };
        inputs.gate = [this] { return allowed; };
        // Returns what stored holds at the time of the call. No value means the photo is gone,
        // which is an answer and not an exception.
        inputs.load = [this](std::function<bool()>) -> QCoro::Task<Clip> {
            Clip answer = stored;
            co_return answer;
        };
        return inputs;
    }

    // A complete send purpose, with pick and admit but no load. Its saveCopy always declines.
    BitchatImageController::Inputs sending()
    {
        BitchatImageController::Inputs inputs;
        inputs.saveCopy = [](wendl::BitchatImageClip, std::function<bool()>) -> QCoro::Task<bool> { co_return false; };
        inputs.gate = [this] { return allowed; };
        inputs.pick = [this]() -> QCoro::Task<AttachmentFilePtr> {
            if (pickGate) {
                const wendl::Future<void> gate = *pickGate;
                co_await gate;
            }
            AttachmentFilePtr chosen = picked;
            co_return chosen;
        };
        // Passes the file through unchanged, so any refusal of a picked photo comes from the steps
        // after the preparer.
        inputs.preparer = [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> { co_return source; };
        inputs.fileName = kFileName;
        // Read at each call, so a case can shrink the link's frame size before it reveals a photo.
        inputs.readMaximumFrameBytes = [this]() -> QCoro::Task<qint64> { co_return frame; };
        inputs.admit = [this](std::shared_ptr<PreparedBitchatImage> photo,
                              BitchatImageController::Action) -> QCoro::Task<bool> {
            admitted.push_back(photo->clip().content());
            co_return true;
        };
        inputs.isPublic = true;
        return inputs;
    }

    // Brings the controller to the state of a page in front of the user, with both context flags
    // true. Assigning drops an earlier controller without closing it, so a test that builds
    // several has to close each one first.
    BitchatImageController &build(BitchatImageController::Inputs inputs)
    {
        controller = std::make_unique<BitchatImageController>(std::move(inputs), guards);
        controller->onInit();
        controller->context(true, true);
        return *controller;
    }

    void choose(QByteArray bytes) { picked = std::make_shared<NamedMemoryFile>(std::move(bytes), QStringLiteral("p.jpg")); }

    // Declared before the controller, which keeps a reference to it, so it is destroyed after the
    // controller.
    MessageHistoryGuards guards;
    std::unique_ptr<BitchatImageController> controller;
    Clip stored = wendl::BitchatImageClip::inspect(jpeg(120, 80));
    AttachmentFilePtr picked;
    // No value lets the step run straight through; a future makes it wait until the test completes
    // it.
    std::optional<wendl::Future<void>> pickGate;
    std::optional<wendl::Future<void>> saveGate;
    std::vector<QByteArray> admitted;
    QByteArray savedBytes;
    qint64 frame = 4096;
    int saves = 0;
    bool allowed = true;
};

TEST_F(BitchatImageControllerTest, ExactlyOneCompletePurposeIsRequired)
{
    struct Case {
        const char *name;
        bool load;
        bool pick;
        bool admit;
    };
    // Each case changes a complete send purpose. "both" adds load to it, "neither" takes pick away
    // and leaves admit alone, and the last has pick without its admit. All three must be refused
    // with the same message.
    const Case cases[] = {
        {"both", true, true, true},
        {"neither", false, false, true},
        {"pick without admit", false, true, false},
    };
    for (const Case &entry : cases) {
        BitchatImageController::Inputs inputs = sending();
        if (entry.load) {
            inputs.load = receiving().load;
        }
        if (!entry.pick) {
            inputs.pick = nullptr;
        }
        if (!entry.admit) {
            inputs.admit = nullptr;
        }
        try {
            // The refusal has to come from the constructor itself, so neither onInit() nor
            // onClose() is involved.
            BitchatImageController made(std::move(inputs), guards);
            ADD_FAILURE() << entry.name << " accepted";
        } catch (const wendl::ArgumentError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("One original receive or send purpose required")) << entry.name;
        }
    }
}

TEST_F(BitchatImageControllerTest, ARevealedPhotoIsShownSavedAndHiddenWhenTheWindowChanges)
{
    BitchatImageController &photo = build(receiving());
    ASSERT_TRUE(photo.canReveal());
    run(photo.reveal(gesture()));
    ASSERT_TRUE(photo.clip());
    EXPECT_EQ(photo.clip()->content(), stored->content());
    ASSERT_TRUE(photo.canSave());
    run(photo.save(gesture()));
    EXPECT_TRUE(photo.saved());
    EXPECT_EQ(savedBytes, stored->content());

    // The first flag going false hides the photo. Setting it back must not bring the photo back by
    // itself; the user has to ask again.
    photo.context(false, true);
    EXPECT_FALSE(photo.clip()) << "switching windows hides the photo";
    photo.context(true, true);
    EXPECT_FALSE(photo.clip());
    EXPECT_TRUE(photo.canReveal()) << "Show photo is offered again";
}

TEST_F(BitchatImageControllerTest, APhotoThatIsGoneIsReported)
{
    // Emptied before the reveal, so load answers with no photo and the controller has to turn that
    // into an error of its own.
    stored.reset();
    BitchatImageController &photo = build(receiving());
    run(photo.reveal(gesture()));
    EXPECT_FALSE(photo.clip());
    EXPECT_EQ(messageOf(photo.error()), QStringLiteral("Original photo unavailable"));
}

TEST_F(BitchatImageControllerTest, TheChoiceSurvivesThePickersDialogAndTheSentPhotoIsFinal)
{
    choose(jpeg(200, 150));
    wendl::Completer<void> dialog;
    pickGate = dialog.future();
    BitchatImageController &photo = build(sending());
    const wendl::Future<void> revealing = photo.reveal(gesture());
    // Lets the pick begin and wait at its gate, so the focus is lost while the dialog is open and
    // not before.
    settle();
    photo.context(false, true); // the dialog takes the focus
    dialog.complete();
    settle();
    EXPECT_TRUE(photo.revealing()) << "the choice waits for the page";
    EXPECT_FALSE(revealing.isReady());
    // Only the return of the context lets the waiting choice go on to preparation. The same loss
    // of focus hides a photo that is already shown, as the earlier test checks.
    photo.context(true, true);
    run(revealing);
    ASSERT_TRUE(photo.clip()) << messageOf(photo.error()).toStdString();
    ASSERT_TRUE(photo.canSend());
    run(photo.send(gesture()));
    EXPECT_TRUE(photo.sent());
    ASSERT_EQ(admitted.size(), 1u);
    // After one successful send the controller offers neither another choice nor a second send.
    EXPECT_FALSE(photo.canReveal());
    EXPECT_FALSE(photo.canSend());
}

TEST_F(BitchatImageControllerTest, PreparationAndTheLinkBudgetRefuseAPhoto)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        qint64 frame;
        bool tooLarge;
    };
    QByteArray padded = jpeg(100, 100);
    // Zero bytes after the JPEG's own data bring the file to 524,289 bytes, one more than 512 KiB.
    // The image stays 100 by 100, so only the file size can be the reason for refusal.
    padded.append(QByteArray(524'289 - padded.size(), '\0'));
    // The first two are refused for the photo itself. The third has acceptable pixels, but a frame
    // size of 40 instead of 4096 leaves too little room, and that must give its own error type.
    const Case cases[] = {
        {"449 px wide", jpeg(449, 449), 4096, false},
        {"524,289 bytes", padded, 4096, false},
        {"over the link budget", jpeg(400, 400), 40, true},
    };
    for (const Case &entry : cases) {
        choose(entry.bytes);
        frame = entry.frame;
        BitchatImageController &photo = build(sending());
        run(photo.reveal(gesture()));
        EXPECT_FALSE(photo.clip()) << entry.name;
        if (entry.tooLarge) {
            EXPECT_TRUE(holds<BitchatImageTooLarge>(photo.error())) << entry.name;
        } else {
            EXPECT_TRUE(holds<ImagePreparationException>(photo.error()) || holds<wendl::FormatError>(photo.error()))
                << entry.name << ": " << messageOf(photo.error()).toStdString();
        }
        EXPECT_TRUE(photo.canReveal()) << entry.name << ": the user chooses again";
        // Closed and dropped inside the loop because the next build() replaces the controller, and
        // so that TearDown() finds none left to close.
        run(controller->onClose());
        controller.reset();
    }
}

TEST_F(BitchatImageControllerTest, AWholeHistoryErasureHidesThePhotoAndWaitsForTheSave)
{
    BitchatImageController &photo = build(receiving());
    run(photo.reveal(gesture()));
    ASSERT_TRUE(photo.clip());
    // An erasure limited to one conversation runs to its end while the photo is shown, as a
    // contrast to the whole-history one below.
    run(guards.run<void>(MessageHistoryScope::conversation(QStringLiteral("a"), QStringLiteral("b")),
                         []() -> QCoro::Task<> { co_return; }));
    EXPECT_TRUE(photo.clip()) << "one conversation's erasure does not disturb the page";

    wendl::Completer<void> writing;
    saveGate = writing.future();
    const wendl::Future<void> saving = photo.save(gesture());
    // Lets the save reach its gate, so that the erasure finds it already running.
    settle();
    ASSERT_TRUE(photo.saving());
    bool erased = false;
    // Shared into a future so that the erasure can be started and watched while it is still
    // blocked. Its body sets erased, which shows exactly when the guard let it in.
    const wendl::Future<void> erasing = wendl::share(guards.run<void>(MessageHistoryScope::allHistory(),
                                                                      [&]() -> QCoro::Task<> {
                                                                          erased = true;
                                                                          co_return;
                                                                      }));
    settle();
    EXPECT_FALSE(photo.clip()) << "the erasure hides the photo at once";
    EXPECT_FALSE(erased) << "and waits for the running save";
    // Finishing the write frees the erasure. The order of the two waits does not matter for the
    // result: the save has to finish for the erasure to run.
    writing.complete();
    run(erasing);
    run(saving);
    EXPECT_TRUE(erased);
    // The bytes were handed over, but the photo was withdrawn in the meantime, so the save does
    // not count as done.
    EXPECT_FALSE(photo.saved());
    EXPECT_TRUE(photo.canReveal()) << "the page is usable again after the erasure";
}

} // namespace
} // namespace wendloper
