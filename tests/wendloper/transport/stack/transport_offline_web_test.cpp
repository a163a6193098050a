// The normal LAN host serves the offline browser client at its root when the build ships one.

#include "platform/offline_web_native.h"
#include "testing/fake_asset_bundle.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"

#include "support/async_test_support.h"
#include "support/zip_archive.h"
#include "wendl_transport/lan/lan_node.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::curl;
using wendl::test::run;

// Tests call hosting() before get(): get() reads stack_ and the service's LAN port without a
// check, so it needs a host that is already up. After that, requests go over real HTTP on
// loopback.
class TransportOfflineWebTest : public ::testing::Test {
public:
    void TearDown() override
    {
        // stack_ stays null until hosting() has assigned it, so a test that ends earlier has
        // nothing to shut down.
        if (stack_) {
            run(stack_->service->shutdown());
        }
    }

    TransportService &hosting(bool withClient)
    {
        // The archive goes in before the stack is created and initialized. With withClient false
        // the bundle stays empty, though the platform still gets a client object.
        if (withClient) {
            assets_->put(
                QString::fromLatin1(OfflineWebClient::assetPath),
                wendl::test::zipArchive({{QStringLiteral("index.html"), "<html><head></head><body>c</body></html>"},
                                         {QStringLiteral("page.html"), "<p>page</p>"},
                                         {QStringLiteral("app.js"), "1;"}}));
        }
        platform_.offlineWeb = client_.get();
        // Port 0 lets the operating system pick a free port, which get() reads back from the
        // service.
        platform_.defaultLanPort = 0;
        platform_.lanInterfaceAddresses = []() -> QCoro::Task<QStringList> { co_return QStringList(); };
        stack_ = run(TransportTestStack::create(platform_));
        run(stack_->service->initialize());
        stack_->service->onInit();
        run(stack_->service->startHosting());
        return *stack_->service;
    }

    QByteArray get(const QString &path)
    {
        return curl({QStringLiteral("http://127.0.0.1:%1%2").arg(*TransportServiceTestAccess::lanPort(*stack_->service)).arg(path)});
    }

private:
    // Order matters here: client_ is built from assets_, and stack_ comes last so that it is
    // destroyed before the platform it was created on.
    std::shared_ptr<FakeAssetBundle> assets_ = std::make_shared<FakeAssetBundle>();
    std::shared_ptr<OfflineWebClient> client_ = std::make_shared<OfflineWebClient>(assets_);
    TransportTestPlatform platform_;
    std::unique_ptr<TransportTestStack> stack_;
};

TEST_F(TransportOfflineWebTest, TheRootIsTheMarkedClientAndEveryFileIsServedByName)
{
    TransportService &s = hosting(true);
    ASSERT_TRUE(s.bindableHosting().value());
    EXPECT_TRUE(s.bindableWebClientAvailable().value());
    const QByteArray root = get(QStringLiteral("/"));
    EXPECT_TRUE(root.startsWith("HTTP/1.1 200")) << root.toStdString();
    // The archived index.html has an empty head, so the meta element found here was added while
    // serving the page.
    EXPECT_TRUE(root.contains("<head><meta name=\"wendl-local-host\" content=\"true\"></head>"));
    // Pages of the archive are served as well on this host.
    EXPECT_TRUE(get(QStringLiteral("/page.html")).endsWith("<p>page</p>"));
    EXPECT_TRUE(get(QStringLiteral("/app.js")).toLower().contains("content-type: application/javascript"));
    EXPECT_TRUE(get(QStringLiteral("/missing.css")).startsWith("HTTP/1.1 404"));
}

TEST_F(TransportOfflineWebTest, WithoutTheClientNothingIsServed)
{
    TransportService &s = hosting(false);
    ASSERT_TRUE(s.bindableHosting().value());
    EXPECT_FALSE(s.bindableWebClientAvailable().value());
    EXPECT_TRUE(get(QStringLiteral("/")).startsWith("HTTP/1.1 404"));
}

} // namespace
} // namespace wendloper
