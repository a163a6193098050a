// Entry point of every test program: one application object (offscreen, so screen tests run
// without a display), then GoogleTest.
#include <QApplication>

#include <gtest/gtest.h>

namespace {

// GoogleTest has chosen this shard's tests by the time environments are set up; the variables
// then go, so that a child process a test starts from this program runs the test it names.
class ShardVariablesEnd : public ::testing::Environment {
public:
    void SetUp() override
    {
        qunsetenv("GTEST_TOTAL_SHARDS");
        qunsetenv("GTEST_SHARD_INDEX");
    }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("WendloperTests"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ShardVariablesEnd);
    return RUN_ALL_TESTS();
}
