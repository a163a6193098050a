#include "platform/avahi_service_publisher.h"
#include "support/async_test_support.h"

#include "core/errors.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// With an Avahi daemon the service is announced and withdrawn; without one the start fails at
// once, with the reason, and never waits.
TEST(AvahiServicePublisherTest, AnnouncesOrFailsAtOnceWithTheReason)
{
    AvahiServicePublisher publisher;
    auto publication = publisher.publication(wendl::LocalService{
        QStringLiteral("Wendloper-test%1").arg(QCoreApplication::applicationPid()), QStringLiteral("_wendloper._tcp"),
        45821, {{QStringLiteral("id"), QStringLiteral("0123456789")}}});
    QElapsedTimer timer;
    timer.start();
    try {
        wendl::test::run(publication->start());
        wendl::test::run(publication->stop());
    } catch (const wendl::StateError &error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Local service announcement unavailable: ")))
            << error.message().toStdString();
        EXPECT_GT(error.message().size(), 40);
        EXPECT_LT(timer.elapsed(), 5000);
    }
    // A stopped or failed publication stops again without harm.
    wendl::test::run(publication->stop());
}

} // namespace
