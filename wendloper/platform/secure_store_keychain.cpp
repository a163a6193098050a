/*
 * Runs each store operation as one qtkeychain job: newJob sets it up, finish starts it and
 * suspends the coroutine until it ends, and the operation then reads the outcome from the job.
 * Failures are logged and raised as a StateError.
 */
#include "platform/secure_store_keychain.h"

#include "platform/platform_log.h"

#include "core/errors.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace wendloper {
namespace {

template<typename JobType>
std::unique_ptr<JobType> newJob(const QString &service, const QString &key)
{
    auto job = std::make_unique<JobType>(service);
    // By default a qtkeychain job deletes itself once finished. The unique_ptr owns this one, and
    // its error and text are read after the wait, so self-deletion must be off.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QCoro::Task<void> finish(QKeychain::Job &job)
{
    // start only queues the work for the event loop, so finished cannot fire before the wait below
    // begins. The caller must keep the job alive until then.
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
}

// Logs a failed job and gives the error text. The job's text names the backend's trouble,
// never the stored value.
QString failureMessage(const QKeychain::Job &job, const char *operation)
{
    // The job's text names the backend's trouble, never the stored value.
    qCWarning(lcPlatform) << operation << "failed:" << int(job.error()) << job.errorString();
    return QStringLiteral("Secure store unavailable: ") + job.errorString();
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    const auto job = newJob<QKeychain::ReadPasswordJob>(service_, key);
    co_await finish(*job);
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->textData();
    case QKeychain::EntryNotFound:
        // A missing entry is an answer, not a failure; nullopt keeps it apart from a stored empty
        // text.
        co_return std::nullopt;
    default:
        wendl::raise<wendl::StateError>(failureMessage(*job, "Read"));
    }
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    const auto job = newJob<QKeychain::WritePasswordJob>(service_, key);
    job->setTextData(value);
    co_await finish(*job);
    if (job->error() != QKeychain::NoError) {
        wendl::raise<wendl::StateError>(failureMessage(*job, "Write"));
    }
}

QCoro::Task<void> KeychainSecureStore::remove(QString key)
{
    const auto job = newJob<QKeychain::DeletePasswordJob>(service_, key);
    co_await finish(*job);
    // Removing a key that has no entry succeeds, so a removal can be repeated.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        wendl::raise<wendl::StateError>(failureMessage(*job, "Delete"));
    }
}

} // namespace wendloper
