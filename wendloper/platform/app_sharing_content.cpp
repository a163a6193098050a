/*
 * Prepares one invitation's package and web pages, and serves them only between the end of that
 * preparation and retirement. Control starts at prepare, which stores the liveness check and runs
 * prepareSteps; this fills reader_, package_ and, last, web_, whose presence means ready. Requests
 * enter through the two host functions and pass on to load and loadStream. Retirement is final,
 * and close adds the wait for work still running.
 */
#include "platform/app_sharing_content.h"

#include "core/errors.h"

namespace wendloper {

AppSharingContent::AppSharingContent(AppInvitationWebCopy copy, PackageCopyBuilder packageCopy,
                                     OfflineWebLoader clientLoader, bool clientPresent, ReaderFactory readers)
    : copy_(std::move(copy)), packageCopy_(std::move(packageCopy)), clientLoader_(std::move(clientLoader)),
      clientPresent_(clientPresent), readers_(std::move(readers)), liveness_([this] { return check_ && check_(); })
{
}

std::shared_ptr<AppSharingContent> AppSharingContent::create(AppInvitationWebCopy copy, PackageCopyBuilder packageCopy,
                                                             OfflineWebLoader clientLoader, bool clientPresent,
                                                             ReaderFactory readers)
{
    return std::shared_ptr<AppSharingContent>(new AppSharingContent(
        std::move(copy), std::move(packageCopy), std::move(clientLoader), clientPresent, std::move(readers)));
}

bool AppSharingContent::current()
{
    // Before prepare there is nothing to ask, and not being asked yet retires nothing.
    return check_ && liveness_.current();
}

void AppSharingContent::checkCurrent()
{
    if (!current()) {
        wendl::raise<wendl::StateError>("Application sharing ended");
    }
}

wendl::Future<void> AppSharingContent::prepare(std::shared_ptr<wendl::AppInvitation> invitation,
                                               std::function<bool()> liveness)
{
    // Retiring or closing before any prepare also leads here. The error comes through the future,
    // not as a throw.
    if (prepared_ || liveness_.retired()) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Application sharing already owned"))));
    }
    // Stored first, because prepareSteps starts running inside the next call and its first step
    // asks current(), which is false without a check.
    check_ = std::move(liveness);
    prepared_ = wendl::share(prepareSteps(shared_from_this(), std::move(invitation)));
    // A failure nobody awaits is not an uncaught error.
    prepared_->onSettled([] {});
    return *prepared_;
}

// `self` holds the object in the coroutine frame while the reader is awaited. Each later
// checkCurrent follows a call during which sharing could have ended; its throw leaves web_ empty,
// so load and loadStream keep answering nothing.
QCoro::Task<> AppSharingContent::prepareSteps(std::shared_ptr<AppSharingContent> self,
                                              std::shared_ptr<wendl::AppInvitation> invitation)
{
    checkCurrent();
    // Weak, because the reader and the web content owned by this object are given the function; a
    // strong pointer could close a cycle and keep them all alive.
    std::weak_ptr<AppSharingContent> weak = self;
    auto contentCurrent = [weak] {
        std::shared_ptr<AppSharingContent> content = weak.lock();
        return content && content->current();
    };
    reader_ = readers_(contentCurrent);
    checkCurrent();
    std::shared_ptr<AppSharingPackage> package;
    if (reader_) {
        package = co_await reader_->prepare();
    }
    checkCurrent();
    AppInvitationWebCopy copy = copy_;
    // Package texts go in only beside a package. Without a reader or a package the pages are still
    // built, just without these texts.
    copy.packageCopy.reset();
    if (package) {
        copy.packageCopy = packageCopy_(*package);
    }
    checkCurrent();
    package_ = package;
    // Assigned last, since ready() turns true here and package() then hands out package_.
    web_ = AppInvitationWebContent::create(package, clientPresent_, std::move(copy), contentCurrent,
                                           std::move(invitation), clientLoader_);
}

std::shared_ptr<AppSharingPackage> AppSharingContent::package()
{
    return current() && ready() ? package_ : nullptr;
}

QCoro::Task<std::optional<wendl::LanContent>> AppSharingContent::load(QUrl uri)
{
    if (!current() || !ready()) {
        co_return std::nullopt;
    }
    // A local owner keeps the web content alive while its task is suspended.
    std::shared_ptr<AppInvitationWebContent> web = web_;
    co_return co_await web->load(std::move(uri));
}

QCoro::Task<std::optional<wendl::LanStreamContent>> AppSharingContent::loadStream(QUrl uri)
{
    if (!current() || !ready()) {
        co_return std::nullopt;
    }
    std::shared_ptr<AppInvitationWebContent> web = web_;
    co_return co_await web->loadStream(std::move(uri));
}

wendl::LanHost::Content AppSharingContent::contentFunction()
{
    return [weak = weak_from_this()](QUrl uri) -> QCoro::Task<std::optional<wendl::LanContent>> {
        // The capture is read before the first suspension, and `content` then stays in the frame
        // until the answer is there, because load does not hold its own object.
        std::shared_ptr<AppSharingContent> content = weak.lock();
        if (!content) {
            co_return std::nullopt;
        }
        co_return co_await content->load(std::move(uri));
    };
}

wendl::LanHost::StreamContent AppSharingContent::streamContentFunction()
{
    return [weak = weak_from_this()](QUrl uri) -> QCoro::Task<std::optional<wendl::LanStreamContent>> {
        std::shared_ptr<AppSharingContent> content = weak.lock();
        if (!content) {
            co_return std::nullopt;
        }
        co_return co_await content->loadStream(std::move(uri));
    };
}

void AppSharingContent::retire()
{
    // Ended first, so that the check shared with the web content and the reader already answers
    // false when they are told.
    liveness_.retire();
    if (web_) {
        web_->retire();
    }
    if (reader_) {
        reader_->retire();
        if (!ready()) {
            // The preparation still runs: the native side is told now, not when it answers.
            reader_->close().onSettled([] {});
        }
    }
}

wendl::Future<void> AppSharingContent::close()
{
    // The first call starts the work; later calls get the same future.
    if (!closed_) {
        closed_ = wendl::share(closeSteps(shared_from_this()));
    }
    return *closed_;
}

QCoro::Task<> AppSharingContent::closeSteps(std::shared_ptr<AppSharingContent> self)
{
    retire();
    // If sharing never became ready, retire has just called the reader's close too; here its end
    // is awaited.
    if (reader_) {
        co_await reader_->close();
    }
    // Waits out a preparation still under way, so that none of its steps run after closing is
    // done.
    if (prepared_) {
        co_await prepared_->settled();
    }
}

} // namespace wendloper
