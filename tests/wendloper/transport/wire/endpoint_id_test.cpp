// Endpoint ids: every text form reads back to the kind and id it was written from, malformed
// texts are refused, and no transport source tests or builds a prefix by hand.

#include "transport/wire/endpoint_id.h"

#include "core/errors.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// One endpoint id in both views: the full text, and the kind and id it splits into.
struct Form {
    const char *text;
    EndpointKind kind;
    const char *id;
};

// An id may hold colons itself, so parsing cannot split at each one. For Bluetooth links the "c:"
// or "p:" belongs to the kind, while for bitchat it stays in the id. A text with no prefix is a
// nearby id.
const Form kForms[] = {
    {"lan:0", EndpointKind::lan, "0"},
    {"mesh:a1b2c3", EndpointKind::mesh, "a1b2c3"},
    {"radio:EP42", EndpointKind::radio, "EP42"},
    {"ble:c:AA:BB:CC:DD:EE:FF", EndpointKind::bleCentral, "AA:BB:CC:DD:EE:FF"},
    {"ble:p:AA:BB:CC:DD:EE:FF", EndpointKind::blePeripheral, "AA:BB:CC:DD:EE:FF"},
    {"bitchat:c:AA:BB", EndpointKind::bitchat, "c:AA:BB"},
    {"join:ws://192.168.1.4:8765", EndpointKind::join, "ws://192.168.1.4:8765"},
    {"NEARBY7", EndpointKind::nearby, "NEARBY7"},
};

TEST(EndpointIdTest, EveryFormRoundTrips)
{
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.text);
        const std::optional<EndpointId> parsed = EndpointId::parse(QString::fromUtf8(form.text));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->kind(), form.kind);
        EXPECT_EQ(parsed->id(), QString::fromUtf8(form.id));
        EXPECT_EQ(parsed->text(), QString::fromUtf8(form.text));
        // Building an id from its parts must equal parsing its text, so either can be used as the
        // same key.
        EXPECT_EQ(EndpointId(form.kind, QString::fromUtf8(form.id)), *parsed);
        EXPECT_EQ(EndpointId::idOf(QString::fromUtf8(form.text), form.kind), QString::fromUtf8(form.id));
    }
}

TEST(EndpointIdTest, MalformedTextsAreRefused)
{
    // A known prefix needs an id after it, and "ble:" also needs "c:" or "p:". Prefixes are
    // case-sensitive. A text with a colon but no known prefix is refused, not taken for a nearby
    // id.
    for (const char *text : {"", "lan:", "mesh:", "radio:", "join:", "bitchat:", "ble:", "ble:c:", "ble:x:AA",
                             "ble:AA", "wifi:abc", "Mesh:abc", ":abc"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(EndpointId::parse(QString::fromUtf8(text)));
    }
    // Parsing answers bad input with an empty result, but building an id from bad parts throws.
    // The nearby id "a:b" is refused because its text could not be parsed back.
    EXPECT_THROW(EndpointId::lan(QString()), wendl::StateError);
    EXPECT_THROW(EndpointId(EndpointKind::nearby, QStringLiteral("a:b")), wendl::StateError);
}

TEST(EndpointIdTest, KindChecksAndBluetoothKeys)
{
    // Asking for an id under another kind gives nothing, and a bare "mesh:" does not count as a
    // mesh id.
    EXPECT_FALSE(EndpointId::idOf(u"lan:3", EndpointKind::mesh));
    EXPECT_FALSE(EndpointId::is(u"mesh:", EndpointKind::mesh));
    for (const char *secure : {"lan:1", "mesh:x", "radio:y"}) {
        EXPECT_TRUE(EndpointId::parse(QString::fromUtf8(secure))->isSecure()) << secure;
    }
    for (const char *other : {"join:ws://h:1", "NEARBY7", "ble:c:AA", "bitchat:c:AA"}) {
        EXPECT_FALSE(EndpointId::parse(QString::fromUtf8(other))->isSecure()) << other;
    }
    // A link key such as "c:AA:BB" lacks the "ble:" prefix, which bleLink() adds; blePhysicalKey()
    // gives the key back, and gives nothing for other kinds.
    const std::optional<EndpointId> central = EndpointId::bleLink(u"c:AA:BB");
    ASSERT_TRUE(central);
    EXPECT_EQ(central->text(), QStringLiteral("ble:c:AA:BB"));
    EXPECT_EQ(central->blePhysicalKey(), QStringLiteral("c:AA:BB"));
    EXPECT_EQ(EndpointId::bleLink(u"p:AA")->kind(), EndpointKind::blePeripheral);
    EXPECT_FALSE(EndpointId::bleLink(u"x:AA"));
    EXPECT_FALSE(EndpointId::mesh(QStringLiteral("a")).blePhysicalKey());
}

TEST(EndpointIdTest, NoTransportSourceHandlesAPrefixByHand)
{
    const QString source = QStringLiteral(WENDL_SOURCE_DIR "/wendloper/");
    const QString root = source + QStringLiteral("transport/");
    // A string literal that is an endpoint prefix, in code (comments are left out).
    const QRegularExpression prefix(QStringLiteral(R"re("(lan|mesh|radio|ble|ble:c|ble:p|bitchat|join):")re"));
    QStringList found;
    int files = 0;
    QStringList paths;
    QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        paths << it.next();
    }
    // Callers outside the transport that once took endpoint texts apart themselves.
    for (const char *outside : {"controller/devices_controller.cpp", "testing/mesh_sim.cpp",
                                "testing/fake_messaging_peers.h"}) {
        paths << source + QString::fromLatin1(outside);
    }
    for (const QString &path : paths) {
        const QString relative = path.mid(source.size());
        // The wire folder is where prefixes are written and parsed, so it is exempt.
        if (relative.startsWith(QLatin1String("transport/wire/"))) {
            continue;
        }
        QFile file(path);
        // A file listed by name above must exist. Moving or renaming one means changing that list.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        ++files;
        int number = 0;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            ++number;
            // Keeps what stands before the first "//" on the line.
            const QString code = line.section(QStringLiteral("//"), 0, 0);
            if (prefix.match(code).hasMatch()) {
                found << QStringLiteral("%1:%2: %3").arg(relative).arg(number).arg(line.trimmed());
            }
        }
    }
    // Guards against an empty scan: with a wrong root, nothing would be found and the next check
    // would pass without having read the sources.
    EXPECT_GT(files, 50);
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

} // namespace
