// PrivateGroupEngine::receive on arbitrary bytes, from a member of the one active group the
// engine holds (the owner "me" with the members "bea" and "cai"). The first byte picks the
// sender and whether the packet came through the tunnel; the rest is the packet. Only the
// system's own errors may come out, and a refused packet leaves the group as it was.

#include "fuzz_application.h"
#include "support/group_fixture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Site {
    wendl::test::GroupPerson bea = wendl::test::groupPerson(QStringLiteral("bea"));
    wendl::test::GroupPerson cai = wendl::test::groupPerson(QStringLiteral("cai"));
    wendl::test::GroupEngineHarness harness{wendl::test::groupPerson(QStringLiteral("me"))};

    Site()
    {
        wendl::PrivateGroup group = wendl::test::signedGroup(
            harness.local, wendl::test::manifestObject(QStringLiteral("g1"), QStringLiteral("Crew"), harness.local,
                                                       {&harness.local, &bea, &cai}));
        group.accepted = true;
        wendl::test::putGroup(harness.memory.held, group);
        harness.start();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("group_receive_fuzz");
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const QByteArray packet(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const wendl::PeerProfile &sender = (choice & 1) ? site.cai.profile : site.bea.profile;
    std::function<bool()> tunnel;
    if (choice & 2) {
        tunnel = [choice] { return (choice & 4) == 0; };
    }
    site.harness.nowMs += 1000;
    const QString before = site.harness.memory.held.at(QStringLiteral("group|g1"));
    try {
        wendl::test::run(site.harness.engine->receive(sender, packet, tunnel));
    } catch (const wendl::WendlError &) {
        if (site.harness.memory.held.at(QStringLiteral("group|g1")) != before) {
            std::abort(); // a refused packet changed the stored group
        }
    }
    if (!site.harness.engine->groups().contains(QStringLiteral("g1"))) {
        std::abort();
    }
    return 0;
}
