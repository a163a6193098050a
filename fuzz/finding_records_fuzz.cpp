// An input read as JSON and handed to the readers of the stored finding grants and of the native
// engine's withdrawals: only format errors may come out, and what is accepted writes back a value
// that reads back the same.
#include "model/finding_native_revocation.h"
#include "service/finding/finding_permission.h"

#include "fuzz_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

using wendl::Json;
using wendl::fuzz::guarded;
using wendl::fuzz::require;
using wendloper::FindingNativeRevocation;
using wendloper::LocalFindingPermission;
using wendloper::RemoteFindingPermission;

const QString account = QString(64, QLatin1Char('a'));

// The second parse runs outside guarded, so text written by an accepted grant has to be readable
// again. The two are compared by their text.
void readLocal(const Json &value)
{
    std::optional<LocalFindingPermission> grant;
    guarded([&] { grant = LocalFindingPermission::parse(value); });
    if (grant) {
        require(LocalFindingPermission::validPeer(grant->peer()));
        require(LocalFindingPermission::parse(wendl::json::parse(grant->text())).text() == grant->text());
    }
}

void readRemote(const Json &value)
{
    std::optional<RemoteFindingPermission> grant;
    guarded([&] { grant = RemoteFindingPermission::parse(value); });
    if (grant) {
        const RemoteFindingPermission again = RemoteFindingPermission::parse(wendl::json::parse(grant->text()));
        require(again.same(*grant) && again.text() == grant->text());
        // Marking a conflict must always give a conflicted grant, and one that differs from the
        // original unless that was conflicted already.
        require(grant->conflict().conflicted());
        require(grant->conflict().same(*grant) == grant->conflicted());
    }
}

// The map is rebuilt from the four getters and read under the same account, so a getter that lost
// or changed its value would make the comparison fail.
void readRevocation(const Json &value)
{
    std::optional<FindingNativeRevocation> revocation;
    guarded([&] { revocation = FindingNativeRevocation::parse(value, account); });
    if (revocation) {
        Json map = Json::object();
        map["account"] = wendl::json::fromString(revocation->account());
        map["key"] = wendl::json::fromString(revocation->key());
        map["grant"] = wendl::json::fromString(revocation->grant());
        map["revision"] = revocation->revision();
        require(FindingNativeRevocation::parse(map, account) == *revocation);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<Json> value = wendl::fuzz::jsonInput(data, size);
    if (!value) {
        return 0;
    }
    // The same value goes to all three readers in turn; being rejected by one does not keep it
    // from the next.
    readLocal(*value);
    readRemote(*value);
    readRevocation(*value);
    return 0;
}
