// Manifest verification and the stored group record on arbitrary bytes. The input is the stored
// form of a group (a JSON text); what restores must verify or be refused with the system's own
// errors, and a verified record must keep its manifest text byte for byte through its stored form.

#include "groups/private_group.h"

#include "core/errors.h"
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    wendl::Json stored;
    try {
        stored = wendl::json::parse(input);
    } catch (const wendl::FormatError &) {
        return 0;
    }
    try {
        const wendl::PrivateGroup restored = wendl::PrivateGroup::restore(stored);
        const wendl::PrivateGroup again = wendl::PrivateGroup::restore(restored.toJson());
        if (again.manifest != restored.manifest || again.signature != restored.signature) {
            std::abort();
        }
        const wendl::PrivateGroup verified = wendl::PrivateGroup::verifyManifest(restored.manifest, restored.signature);
        if (verified.manifest != restored.manifest) {
            std::abort();
        }
        // A verified manifest reads back whole.
        (void)verified.members();
        (void)verified.includesOnly(verified.members());
    } catch (const wendl::WendlError &) {
    }
    // The same bytes taken as a manifest text with an empty signature.
    try {
        wendl::PrivateGroup::verifyManifest(QString::fromUtf8(input), QString());
        std::abort(); // nothing verifies without a signature
    } catch (const wendl::WendlError &) {
    }
    return 0;
}
