/*
 * Holds a validated package record and ties each read of its bytes to a liveness that can only go
 * from true to false. The record's content() gives out a body whose opener wraps the reader's
 * source in a guard. Liveness is asked when the body is requested, when it is opened and after
 * each chunk, so a withdrawal also stops downloads already running.
 */
#include "platform/app_sharing_package.h"

#include "core/bytes.h"
#include "core/errors.h"

namespace wendloper {

using wendl::raise;

SharingLiveness::SharingLiveness(std::function<bool()> check, std::function<void()> onRetire)
    : check_(std::move(check)), onRetire_(std::move(onRetire))
{
}

// Once retired, the check is not asked again. If the check calls back into current(), the inner
// call answers false without retiring; should the check return that false, the outer call retires.
bool SharingLiveness::current()
{
    if (retired_ || checking_) {
        return false;
    }
    checking_ = true;
    bool answer = false;
    try {
        // An empty check counts as a negative answer and so retires.
        answer = check_ && check_();
    } catch (...) {
        answer = false;
    }
    if (!answer) {
        try {
            retire();
        } catch (...) {
            // Reset before passing the failure on; retired_ is already set by then, so later calls
            // answer false.
            checking_ = false;
            throw;
        }
    }
    checking_ = false;
    // Not simply `answer`: the check may return true after having called retire() itself.
    return !retired_;
}

void SharingLiveness::retire()
{
    if (retired_) {
        return;
    }
    // Set before the callback, so that a retire() from inside it returns at once and a throwing
    // callback still leaves the owner retired.
    retired_ = true;
    if (onRetire_) {
        onRetire_();
    }
}

namespace {

[[noreturn]] void withdrawn()
{
    raise<wendl::StateError>("Application package withdrawn");
}

// Passes the package's chunks on while the package stays current.
class GuardedSource final : public wendl::LanByteSource {
public:
    GuardedSource(std::weak_ptr<AppSharingPackage> package, std::unique_ptr<wendl::LanByteSource> inner)
        : package_(std::move(package)), inner_(std::move(inner))
    {
    }

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // Copied into the coroutine frame, so that nothing after the await reads this source's
        // members.
        std::weak_ptr<AppSharingPackage> package = package_;
        std::optional<QByteArray> chunk = co_await inner_->next();
        std::shared_ptr<AppSharingPackage> held = package.lock();
        // Asked after the read, so a chunk that was under way during a withdrawal is dropped. An
        // empty result takes the same path and cannot pass for a regular end.
        if (!held || !held->current()) {
            withdrawn();
        }
        co_return chunk;
    }

    void cancel() override { inner_->cancel(); }

private:
    std::weak_ptr<AppSharingPackage> package_;
    std::unique_ptr<wendl::LanByteSource> inner_;
};

} // namespace

AppSharingPackage::AppSharingPackage(QString versionName, qint64 versionCode, QByteArray sha256,
                                     QByteArray certificateSha256, qint64 length, Reader read,
                                     std::function<bool()> liveness)
    : versionName_(std::move(versionName)), versionCode_(versionCode), sha256_(std::move(sha256)),
      certificateSha256_(std::move(certificateSha256)), length_(length), read_(std::move(read)),
      liveness_(std::move(liveness))
{
}

std::shared_ptr<AppSharingPackage> AppSharingPackage::create(QString versionName, qint64 versionCode,
                                                             QByteArray sha256, QByteArray certificateSha256,
                                                             qint64 length, Reader read,
                                                             std::function<bool()> liveness)
{
    // The round trip through UTF-8 finds unpaired surrogates, which come back as a replacement
    // character and differ. Trimming serves only the blank test: " 1.0" keeps its space, while a
    // code of 0 passes and a length of 0 does not.
    const bool nameValid = !versionName.trimmed().isEmpty() && QString::fromUtf8(versionName.toUtf8()) == versionName;
    if (!nameValid || versionCode < 0 || length < 1) {
        raise<wendl::FormatError>("Invalid prepared application package");
    }
    if (sha256.size() != digestBytes || certificateSha256.size() != digestBytes) {
        raise<wendl::FormatError>("Invalid application SHA256");
    }
    // Copies, so that the caller's buffers cannot change the record.
    sha256.detach();
    certificateSha256.detach();
    return std::shared_ptr<AppSharingPackage>(new AppSharingPackage(std::move(versionName), versionCode,
                                                                    std::move(sha256), std::move(certificateSha256),
                                                                    length, std::move(read), std::move(liveness)));
}

// Two digits for each byte, so 32 bytes give 64 characters.
QString AppSharingPackage::sha256Hex() const
{
    return wendl::hexEncode(sha256_);
}

QString AppSharingPackage::certificateSha256Hex() const
{
    return wendl::hexEncode(certificateSha256_);
}

std::optional<wendl::LanStreamContent> AppSharingPackage::content()
{
    if (!current()) {
        return std::nullopt;
    }
    // Weak, so that a body waiting to be sent does not keep the package alive.
    std::weak_ptr<AppSharingPackage> weak = weak_from_this();
    return wendl::LanStreamContent(length_, [weak]() -> std::unique_ptr<wendl::LanByteSource> {
        std::shared_ptr<AppSharingPackage> package = weak.lock();
        // Time may pass between content() and the opening, so the state is asked again. Each
        // opening calls read_ for a source of its own.
        if (!package || !package->current()) {
            withdrawn();
        }
        return std::make_unique<GuardedSource>(weak, package->read_());
    });
}

} // namespace wendloper
