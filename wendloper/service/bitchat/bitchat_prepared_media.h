#pragma once

// Photos and voice clips in the bounded form Bitchat sends and stores, each held under the guard of
// whoever prepared it: once the guard stops holding, the file is retired for good.

#include "bitchat/bitchat_file_packet.h"
#include "features/social/social_profile_action.h"
#include "media/attachment_file.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class MediaOptimizationService;

// What recording needs of a prepared file.
class PreparedBitchatFile {
public:
    virtual ~PreparedBitchatFile() = default;
    virtual bool current() = 0;
    // Retires the file for good; answers true.
    virtual bool retire() = 0;
    // A fresh local packet of the content; the retired error of the kind once not current.
    virtual wendl::BitchatFilePacket packet() = 0;
};

// Turns a source file into the file to send; the media service's prepareAttachment in the app.
using BitchatAttachmentPreparer = std::function<QCoro::Task<AttachmentFilePtr>(AttachmentFilePtr source)>;

class PreparedBitchatImage;

// A prepared photo's clip and name without a guard, to borrow again under another one.
class PreparedBitchatImageData {
public:
    PreparedBitchatImageData(wendl::BitchatImageClip clip, QString fileName)
        : clip_(std::move(clip)), fileName_(std::move(fileName))
    {
    }
    // BitchatImagePreparationRetired when the new guard does not hold.
    std::shared_ptr<PreparedBitchatImage> borrow(std::function<bool()> guard) const;

    const wendl::BitchatImageClip &clip() const { return clip_; }
    const QString &fileName() const { return fileName_; }

private:
    wendl::BitchatImageClip clip_;
    QString fileName_;
};

class PreparedBitchatImage : public PreparedBitchatFile {
public:
    static constexpr qsizetype maxBytes = 524'288;
    static constexpr std::uint32_t maxSide = 448;

    PreparedBitchatImage(wendl::BitchatImageClip clip, QString fileName,
                         std::shared_ptr<wendl::SocialProfileAction> action)
        : clip_(std::move(clip)), fileName_(std::move(fileName)), action_(std::move(action))
    {
    }

    // A JPEG of 1 to 524,288 bytes and at most 448 x 448 pixels (else ImagePreparationException);
    // BitchatImagePreparationRetired whenever the guard stops holding between two steps.
    static QCoro::Task<std::shared_ptr<PreparedBitchatImage>> prepare(std::function<bool()> guard, QString fileName,
                                                                      MediaOptimizationService &media,
                                                                      AttachmentFilePtr source);
    static QCoro::Task<std::shared_ptr<PreparedBitchatImage>> prepare(std::function<bool()> guard, QString fileName,
                                                                      BitchatAttachmentPreparer preparer,
                                                                      AttachmentFilePtr source);

    bool current() override { return action_->current(); }
    bool retire() override
    {
        action_->retire();
        return true;
    }
    wendl::BitchatFilePacket packet() override;
    PreparedBitchatImageData captureData();
    // BitchatImageTooLarge when the content does not fit one file frame over the link.
    void requireBudget(bool hasRecipient, qsizetype mtu);

    const wendl::BitchatImageClip &clip() const { return clip_; }
    const QString &fileName() const { return fileName_; }

private:
    void requireCurrent();

    wendl::BitchatImageClip clip_;
    QString fileName_;
    std::shared_ptr<wendl::SocialProfileAction> action_;
};

// The guard of a voice clip: false once retired; a guard answering false or throwing retires it.
class BitchatVoicePreparationPurpose {
public:
    explicit BitchatVoicePreparationPurpose(std::function<bool()> guard) : guard_(std::move(guard)) {}
    bool current();
    void retire() { retired_ = true; }

private:
    std::function<bool()> guard_;
    bool retired_ = false;
};

class PreparedBitchatVoice : public PreparedBitchatFile {
public:
    static constexpr qsizetype maxBytes = 1'048'576;

    PreparedBitchatVoice(wendl::BitchatVoiceClip clip, QString fileName, std::function<bool()> guard)
        : PreparedBitchatVoice(std::move(clip), std::move(fileName),
                               std::make_shared<BitchatVoicePreparationPurpose>(std::move(guard)))
    {
    }
    PreparedBitchatVoice(wendl::BitchatVoiceClip clip, QString fileName,
                         std::shared_ptr<BitchatVoicePreparationPurpose> purpose)
        : clip_(std::move(clip)), fileName_(std::move(fileName)), purpose_(std::move(purpose))
    {
    }

    // An AAC clip of 1 to 1,048,576 bytes (else AudioPreparationException);
    // BitchatVoicePreparationRetired whenever the guard stops holding between two steps.
    static QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> prepare(std::function<bool()> guard, QString fileName,
                                                                      MediaOptimizationService &media,
                                                                      AttachmentFilePtr source);
    static QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> prepare(std::function<bool()> guard, QString fileName,
                                                                      BitchatAttachmentPreparer preparer,
                                                                      AttachmentFilePtr source);

    bool current() override { return purpose_->current(); }
    bool retire() override
    {
        purpose_->retire();
        return true;
    }
    wendl::BitchatFilePacket packet() override;
    // BitchatVoiceTooLarge when the content does not fit one file frame over the link.
    void requireBudget(bool hasRecipient, qsizetype mtu);

    const wendl::BitchatVoiceClip &clip() const { return clip_; }
    const QString &fileName() const { return fileName_; }

private:
    void requireCurrent();

    wendl::BitchatVoiceClip clip_;
    QString fileName_;
    std::shared_ptr<BitchatVoicePreparationPurpose> purpose_;
};

} // namespace wendloper
