/*
 * Drives one browser through initialize, start and stop while a subscription collects the kinds of
 * its events. Whether the machine has a daemon is left open: the try block checks the working path
 * and the catch block the failing one. The calls after it hold for both.
 */
#include "platform/avahi_service_browser.h"
#include "support/async_test_support.h"

#include "core/errors.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// With an Avahi daemon browsing starts and a stop reports stopped once; without one initialize
// fails at once, with the reason, and a later stop does no harm.
TEST(AvahiServiceBrowserTest, BrowsesOrFailsAtOnceWithTheReason)
{
    AvahiServiceBrowsing browsing;
    std::unique_ptr<wendl::ServiceBrowser> browser = browsing.browser(QStringLiteral("_wendloper._tcp"));
    std::vector<wendl::ServiceBrowserEvent::Kind> kinds;
    const std::function<void()> cancel =
        browser->subscribe([&kinds](const wendl::ServiceBrowserEvent &event) { kinds.push_back(event.kind); });
    QElapsedTimer timer;
    timer.start();
    try {
        wendl::test::run(browser->initialize());
        wendl::test::run(browser->start());
        wendl::test::run(browser->stop());
        wendl::test::settle();
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.back(), wendl::ServiceBrowserEvent::Kind::stopped);
    } catch (const wendl::StateError &error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Local service browsing unavailable: ")))
            << error.message().toStdString();
        // The prefix is 36 characters long, so more than 37 means that a reason of at least two
        // characters follows.
        EXPECT_GT(error.message().size(), 37);
        EXPECT_LT(timer.elapsed(), 5000);
    }
    // From here on, neither another stop nor a resolve may add an event.
    const std::size_t seen = kinds.size();
    wendl::test::run(browser->stop());
    browser->resolve(wendl::BrowsedService{QStringLiteral("x"), QStringLiteral("_wendloper._tcp"), 1, {}, {}});
    wendl::test::settle();
    EXPECT_EQ(kinds.size(), seen);
    cancel();
}

} // namespace
