/*
 * Runs the keychain-backed secure store against a real Secret Service on a private D-Bus session.
 * The first SetUp starts one keyring for the whole process, and DBUS_SESSION_BUS_ADDRESS then
 * leads later session-bus connections to it. If that start fails, a problem text is kept and the
 * tests are skipped, not failed. One test drives the store directly, the other sends a mesh
 * identity through IdentityPersistence over the same store. Since they share the keyring, each
 * removes its entry at the end.
 */
#include "identity/identity_persistence.h"
#include "identity/mesh_identity.h"
#include "platform/secure_store_keychain.h"
#include "support/async_test_support.h"
#include "support/printers.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace wendloper;

namespace {

// A private D-Bus session with gnome-keyring's Secret Service, unlocked with a throw-away
// password, its keyrings in a temporary home. Nothing of the user's own session is touched.
class PrivateKeyring {
public:
    // Each failing step sets problem_ and returns early. The process's own environment is changed
    // last, so a failed start leaves it as it was.
    PrivateKeyring()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
            problem_ = "dbus-daemon or gnome-keyring-daemon is not installed";
            return;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.path());

        bus_.setProcessEnvironment(env);
        // With --nofork the daemon stays the child that bus_ controls, so the destructor can end
        // it. The address is printed to descriptor 1, its standard output, where it is read below.
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(5000)) {
            problem_ = "a private D-Bus session could not be started";
            return;
        }
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        // The keyring daemon must register on the private bus, so its environment can be completed
        // only once the address is known.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);

        QProcess keyring;
        keyring.setProcessEnvironment(env);
        // With --unlock the daemon reads the password from its standard input up to the end of the
        // stream, so the write channel has to be closed after the write.
        keyring.start(QStringLiteral("gnome-keyring-daemon"),
                      {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        keyring.write("test-password");
        keyring.closeWriteChannel();
        // The started command goes into the background and exits, so finishing with code 0 means
        // success here and the local QProcess can go away.
        if (!keyring.waitForFinished(10000) || keyring.exitCode() != 0) {
            problem_ = "gnome-keyring-daemon did not start under the private session";
            return;
        }
        // Must come before anything in this process opens the session bus, because an open
        // connection does not follow a later change of the variable.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
    }

    // The body runs before the members are destroyed, so the daemon is told to end before home_
    // deletes the folder it works in.
    ~PrivateKeyring()
    {
        // Ending the bus ends the keyring daemon, which exits with its session.
        bus_.terminate();
        bus_.waitForFinished(5000);
    }

    const char *problem() const { return problem_; }

private:
    QTemporaryDir home_;
    QProcess bus_;
    QString address_;
    // Points at string literals only, so nothing has to be freed; null means the keyring is
    // usable.
    const char *problem_ = nullptr;
};

// Built on the first call and kept until the process exits. A failed start is kept too and not
// tried again for the next test.
PrivateKeyring &keyring()
{
    static PrivateKeyring instance;
    return instance;
}

class KeychainSecureStoreTest : public ::testing::Test {
protected:
    // The fixture's store already exists when this runs. For the first test that is before the
    // private bus starts, so the store's first access to the service has to come in the test body.
    void SetUp() override
    {
        if (const char *problem = keyring().problem()) {
            GTEST_SKIP() << "no Secret Service for this test: " << problem;
        }
    }
    // A service name of its own, so runs never meet each other's entries.
    KeychainSecureStore store{QStringLiteral("WendloperTest")};
};

} // namespace

TEST_F(KeychainSecureStoreTest, WritesReadsAndDeletesThroughTheSecretService)
{
    const QString key = QStringLiteral("roundtrip");
    // Clears what a broken-off earlier round in the same process may have left, so the next line
    // starts from nothing.
    wendl::test::run(store.remove(key));
    EXPECT_EQ(wendl::test::run(store.read(key)), std::nullopt);

    wendl::test::run(store.write(key, QStringLiteral("first ✓")));
    EXPECT_EQ(wendl::test::run(store.read(key)), QStringLiteral("first ✓"));
    // Writing an existing key replaces its value.
    wendl::test::run(store.write(key, QStringLiteral("second")));
    EXPECT_EQ(wendl::test::run(store.read(key)), QStringLiteral("second"));
    // Another service's entry under the same key stays apart.
    EXPECT_EQ(wendl::test::run(KeychainSecureStore(QStringLiteral("WendloperOther")).read(key)),
              std::nullopt);

    wendl::test::run(store.remove(key));
    EXPECT_EQ(wendl::test::run(store.read(key)), std::nullopt);
    // Deleting what is not there succeeds.
    wendl::test::run(store.remove(key));
}

TEST_F(KeychainSecureStoreTest, MeshIdentitySurvivesInTheKeyring)
{
    wendl::IdentityPersistence persistence = wendl::IdentityPersistence::overSecureStore(store);
    const auto identity = wendl::test::run(wendl::MeshIdentity::create());
    // Changed before the export, so the metadata comparison at the end has a value of its own to
    // find.
    identity->metadata()["groupCapabilities"] = wendl::Json{{"c0ffee", true}};
    // The inner run finishes the export first; its result is what gets saved.
    wendl::test::run(persistence.save(wendl::test::run(identity->exportSecret())));

    const std::optional<QString> stored = wendl::test::run(persistence.load());
    ASSERT_TRUE(stored);
    const auto restored = wendl::test::run(wendl::MeshIdentity::restore(*stored));
    EXPECT_EQ(restored->id(), identity->id());
    EXPECT_EQ(restored->metadata(), identity->metadata());
    // The persistence uses one fixed key, so the entry would otherwise still be there for a later
    // round.
    wendl::test::run(store.remove(QString::fromLatin1(wendl::IdentityPersistence::storageKey)));
}
