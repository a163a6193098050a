/*
 * Opens the installed package over the native channel, validates the announced metadata and wraps
 * it in an AppSharingPackage that streams chunks on demand. prepare runs open once; the package's
 * callbacks reach back to the reader through weak pointers, and each Read fetches its chunks
 * through request. Retiring the reader also retires the package, and a failed chunk retires the
 * reader. close retires first, then closes the native side and waits until the pending calls have
 * drained.
 */
#include "platform/installed_app_package.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "platform/platform_channels.h"

#include <QRegularExpression>
#include <QSet>

#include <limits>

namespace wendloper {

namespace {

[[noreturn]] void withdrawn()
{
    wendl::raise<wendl::StateError>("Installed application withdrawn");
}

[[noreturn]] void invalidMetadata()
{
    wendl::raise<wendl::FormatError>("Invalid installed application metadata");
}

// Accepts integer types only, so text or a double gives none. An unsigned value above the qint64
// maximum, such as 9223372036854775808, also gives none instead of wrapping to a negative number.
std::optional<qint64> integerOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return value.toLongLong();
    case QMetaType::ULongLong:
        return value.toULongLong() <= quint64(std::numeric_limits<qint64>::max())
                   ? std::optional<qint64>(qint64(value.toULongLong()))
                   : std::nullopt;
    default:
        return std::nullopt;
    }
}

bool isDigest(const QVariant &value)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    return value.typeId() == QMetaType::QString && digest.match(value.toString()).hasMatch();
}

} // namespace

// One read of the package from its first byte, pulled chunk by chunk under a running SHA-256.
class InstalledAppPackage::Read final : public wendl::LanByteSource {
public:
    Read(std::weak_ptr<InstalledAppPackage> reader, qint64 length, QString sha256Hex)
        : reader_(std::move(reader)), length_(length), sha256Hex_(std::move(sha256Hex))
    {
    }

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // Once cancelled or fully read, each further call reports the end without asking the
        // native side.
        if (cancelled_ || offset_ >= length_) {
            co_return std::nullopt;
        }
        // The strong pointer keeps the reader alive across the await; between calls the Read holds
        // it only weakly.
        std::shared_ptr<InstalledAppPackage> reader = reader_.lock();
        // Every failure from here on retires the reader, and with it its package.
        try {
            if (!reader || !reader->current()) {
                withdrawn();
            }
            // A length of 40000 is read as 16384, 16384 and then 7232 bytes.
            const qint64 n = std::min(chunkBytes, length_ - offset_);
            QCoro::Task<QVariant> asked = reader->request(
                QStringLiteral("appPackageRead"), {{QStringLiteral("offset"), offset_}, {QStringLiteral("length"), n}});
            const QVariant answer = co_await asked;
            // A cancel during the call ends the stream quietly: the answer is dropped and the
            // reader isn't retired.
            if (cancelled_) {
                co_return std::nullopt;
            }
            if (!reader->current()) {
                withdrawn();
            }
            // The answer must have exactly the size asked for, so offset_ advances in step with
            // the bytes hashed and ends exactly at length_.
            if (answer.typeId() != QMetaType::QByteArray || answer.toByteArray().size() != n) {
                wendl::raise<wendl::FormatError>("Installed application read changed");
            }
            QByteArray chunk = answer.toByteArray();
            hash_.update(chunk);
            offset_ += n;
            // The digest can be judged only at the last byte. Earlier chunks have been handed out
            // by then, so a consumer must not rely on them until the stream ends without an error;
            // on a mismatch the last chunk is withheld.
            if (offset_ == length_ && wendl::hexEncode(hash_.finish()) != sha256Hex_) {
                wendl::raise<wendl::FormatError>("Installed application digest changed");
            }
            co_return chunk;
        } catch (...) {
            if (reader) {
                reader->retire();
            }
            throw;
        }
    }

    // Only sets the flag; a call already under way still runs to its answer.
    void cancel() override { cancelled_ = true; }

private:
    std::weak_ptr<InstalledAppPackage> reader_;
    qint64 length_;
    QString sha256Hex_;
    qint64 offset_ = 0;
    wendl::crypto::Sha256 hash_;
    bool cancelled_ = false;
};

// Null channels force supported_ to false, which makes open return before it would use them. The
// token is 18 random bytes in base64url, 24 characters, and accompanies every request. The
// liveness callback passes retirement on to the package once there is one.
InstalledAppPackage::InstalledAppPackage(platform::PlatformChannels *channels, bool supported,
                                         std::function<bool()> liveness)
    : channels_(channels), supported_(supported && channels),
      token_(wendl::base64UrlEncode(wendl::crypto::randomBytes(18))), liveness_(std::move(liveness), [this] {
          if (package_) {
              package_->retire();
          }
      })
{
}

std::shared_ptr<InstalledAppPackage> InstalledAppPackage::create(platform::PlatformChannels *channels, bool supported,
                                                                 std::function<bool()> liveness)
{
    return std::shared_ptr<InstalledAppPackage>(new InstalledAppPackage(channels, supported, std::move(liveness)));
}

void InstalledAppPackage::checkCurrent()
{
    if (!current()) {
        withdrawn();
    }
}

// Registers the call in pending_ for as long as it runs, which is what closeSteps waits on. The
// self pointer keeps the reader alive until the answer is in.
QCoro::Task<QVariant> InstalledAppPackage::request(QString method, QVariantMap arguments)
{
    std::shared_ptr<InstalledAppPackage> self = shared_from_this();
    arguments.insert(QStringLiteral("token"), token_);
    const quint64 id = nextRequest_++;
    wendl::Completer<void> finished;
    pending_.emplace(id, finished.future());
    // The destructor does the clean-up, so it happens on an answer and on an exception alike. The
    // entry is erased before the future completes, so a waiter that resumes finds it gone.
    struct Done {
        std::shared_ptr<InstalledAppPackage> self;
        quint64 id;
        wendl::Completer<void> finished;
        ~Done()
        {
            self->pending_.erase(id);
            finished.complete();
        }
    } done{self, id, finished};
    QCoro::Task<QVariant> call =
        channels_->invokeMethod(QString::fromLatin1(channelName), std::move(method), QVariant(arguments));
    co_return co_await call;
}

wendl::Future<std::shared_ptr<AppSharingPackage>> InstalledAppPackage::prepare()
{
    // The first call starts open; later calls share its future, and so its failure too.
    if (!prepared_) {
        prepared_ = wendl::share(open(shared_from_this()));
    }
    return *prepared_;
}

QCoro::Task<std::shared_ptr<AppSharingPackage>> InstalledAppPackage::open(std::shared_ptr<InstalledAppPackage> self)
{
    checkCurrent();
    if (!supported_) {
        co_return std::shared_ptr<AppSharingPackage>();
    }
    // Set before the call goes out, so a close that comes while the open is still pending also
    // closes the native side.
    opened_ = true;
    QCoro::Task<QVariant> asked = request(QStringLiteral("appPackageOpen"));
    const QVariant answer = co_await asked;
    // The reader may have been retired during the wait; no package is built for it then.
    checkCurrent();
    // An empty answer means there is nothing to share: the native side is closed at once and the
    // result is a null package, not an error.
    if (!answer.isValid() || answer.isNull()) {
        co_await closeNative();
        checkCurrent();
        co_return std::shared_ptr<AppSharingPackage>();
    }
    if (answer.typeId() != QMetaType::QVariantMap) {
        invalidMetadata();
    }
    const QVariantMap fields = answer.toMap();
    static const QSet<QString> keys{QStringLiteral("versionName"), QStringLiteral("versionCode"),
                                    QStringLiteral("length"), QStringLiteral("sha256"),
                                    QStringLiteral("certificateSha256")};
    const QStringList names = fields.keys();
    // The key sets must be equal, so a missing field and an additional one are both refused.
    if (QSet<QString>(names.cbegin(), names.cend()) != keys) {
        invalidMetadata();
    }
    const QVariant versionName = fields.value(QStringLiteral("versionName"));
    const std::optional<qint64> versionCode = integerOf(fields.value(QStringLiteral("versionCode")));
    const std::optional<qint64> length = integerOf(fields.value(QStringLiteral("length")));
    const QVariant sha256 = fields.value(QStringLiteral("sha256"));
    const QVariant certificate = fields.value(QStringLiteral("certificateSha256"));
    // Version code 0 is accepted, but length must be positive: with length 0 a Read would end at
    // once and the digest would go unchecked.
    if (versionName.typeId() != QMetaType::QString || versionName.toString().trimmed().isEmpty() || !versionCode ||
        *versionCode < 0 || !length || *length <= 0 || !isDigest(sha256) || !isDigest(certificate)) {
        invalidMetadata();
    }
    const QString sha256Hex = sha256.toString();
    // The reader holds package_, so strong pointers in these callbacks would make the two keep
    // each other alive.
    std::weak_ptr<InstalledAppPackage> weak = self;
    package_ = AppSharingPackage::create(
        versionName.toString(), *versionCode, QByteArray::fromHex(sha256Hex.toLatin1()),
        QByteArray::fromHex(certificate.toString().toLatin1()), *length,
        [weak, length = *length, sha256Hex] {
            std::shared_ptr<InstalledAppPackage> reader = weak.lock();
            if (!reader) {
                withdrawn();
            }
            return reader->read(length, sha256Hex);
        },
        [weak] {
            std::shared_ptr<InstalledAppPackage> reader = weak.lock();
            return reader && reader->current();
        });
    co_return std::shared_ptr<AppSharingPackage>(package_); // a copy: the reader keeps its package
}

std::unique_ptr<wendl::LanByteSource> InstalledAppPackage::read(qint64 length, QString sha256Hex)
{
    checkCurrent();
    return std::make_unique<Read>(weak_from_this(), length, std::move(sha256Hex));
}

wendl::Future<void> InstalledAppPackage::closeNative()
{
    // Both open and closeSteps may come here; the stored future keeps appPackageClose to one call.
    if (!nativeClosed_) {
        auto send = [](std::shared_ptr<InstalledAppPackage> self) -> QCoro::Task<> {
            QCoro::Task<QVariant> asked = self->request(QStringLiteral("appPackageClose"));
            co_await asked;
        };
        nativeClosed_ = wendl::share(send(shared_from_this()));
    }
    return *nativeClosed_;
}

wendl::Future<void> InstalledAppPackage::close()
{
    if (!closed_) {
        closed_ = wendl::share(closeSteps(shared_from_this()));
    }
    return *closed_;
}

// Retiring first makes an open or read still waiting fail at its next check. A native failure is
// kept aside and rethrown only after everything has drained, so it can't cut the waiting short.
QCoro::Task<> InstalledAppPackage::closeSteps(std::shared_ptr<InstalledAppPackage> self)
{
    retire();
    std::exception_ptr nativeFailure;
    if (opened_) {
        try {
            co_await closeNative();
        } catch (...) {
            nativeFailure = std::current_exception();
        }
    }
    if (prepared_) {
        // A failure of prepare belongs to the callers of prepare; here only its end matters.
        try {
            co_await *prepared_;
        } catch (...) {
            // whatever its outcome
        }
    }
    while (!pending_.empty()) {
        // The future is copied because request erases the map entry while this loop waits on it.
        wendl::Future<void> call = pending_.begin()->second;
        co_await call.settled();
    }
    if (nativeFailure) {
        std::rethrow_exception(nativeFailure);
    }
}

} // namespace wendloper
