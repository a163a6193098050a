// Moments on hostile input. The first byte picks the reader: bytes to SignedMoment::parse and then
// read against a fixed author and contact audience; the same bytes as content that the author's
// identity signs first, so the content checks behind the signature are reached; bytes decoded as
// canonical CBOR to MomentAudience::fromWire; or bytes as a stored row text to the moment row
// reader. Only our own errors may come out, and what is accepted must hold the readers' promises.

#include "repository/moment_journal.h"

#include "codec/canonical_cbor.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "moments/signed_moment.h"

#include "fuzz_application.h"

#include <QCborArray>
#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendl;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The fixed author "fuzz-author" with keys of the process, and the reader's audience.
struct Site {
    std::unique_ptr<MeshIdentity> identity = QCoro::waitFor(MeshIdentity::create());
    PeerProfile author;
    MomentAudience audience = MomentAudience::contact(QStringLiteral("fuzz-reader"));

    Site()
    {
        author.id = QStringLiteral("fuzz-author");
        author.identity = identity->publicKeys();
    }
};

bool finished(QCoro::Task<MomentContent> task, std::optional<MomentContent> *content)
{
    // Verification and decoding finish without waiting.
    bool done = false;
    [](QCoro::Task<MomentContent> task, std::optional<MomentContent> *content, bool *done) -> QCoro::Task<> {
        try {
            *content = co_await std::move(task);
        } catch (const WendlError &) {
        }
        *done = true;
    }(std::move(task), content, &done);
    return done;
}

void readPacket(Site &site, QByteArrayView bytes)
{
    std::optional<SignedMoment> moment;
    try {
        moment = SignedMoment::parse(bytes);
    } catch (const WendlError &) {
        return;
    }
    check(moment->signature().size() == SignedMoment::signatureBytes);
    check(isLowerHex(moment->digest(), 64));
    std::optional<MomentContent> content;
    check(finished(moment->read(site.audience, fixedMomentAuthor(site.author), [] { return true; }), &content));
    if (content) {
        check(content->digest == moment->digest());
        check(content->audience == site.audience);
        check(content->text.has_value() != content->withdrawn.has_value());
        check(!content->text || momentTextAllowed(*content->text));
    }
}

void readAudience(QByteArrayView bytes)
{
    try {
        const MomentAudience audience = MomentAudience::fromWire(CanonicalCbor::decode(bytes));
        check(MomentAudience::fromWire(audience.toWire()) == audience);
        check(MomentAudience::fromJson(audience.toJson()) == audience);
    } catch (const WendlError &) {
    }
}

void readRow(QByteArrayView bytes)
{
    const QString key(64, u'a');
    try {
        const wendloper::MomentJournalRow row = wendloper::MomentJournalRow::read(key, bytes);
        // What the reader takes, it writes back in a form it reads the same.
        const wendloper::MomentJournalRow again = wendloper::MomentJournalRow::read(key, row.data().toUtf8());
        check(again.data() == row.data());
        check(row.bound() == row.author.has_value());
    } catch (const WendlError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("signed_moment_fuzz");
    if (size == 0) {
        return 0;
    }
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0:
        readPacket(site, rest);
        break;
    case 3: {
        const QByteArray content = rest.toByteArray();
        const QByteArray signature =
            *base64Decode(site.identity->signNow(SignedMoment::signedInput(content)));
        readPacket(site, CanonicalCbor::encode(QCborArray{QCborValue(content), QCborValue(signature)}));
        break;
    }
    case 1:
        readAudience(rest);
        break;
    default:
        readRow(rest);
        break;
    }
    return 0;
}
