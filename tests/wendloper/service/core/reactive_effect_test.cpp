// The change-following effect: it runs after its sources notify, never while they do, once for
// changes that come together, and not at all once disposed.
#include "service/core/reactive_effect.h"

#include "support/async_test_support.h"

#include <QObject>
#include <QProperty>

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using wendl::test::settle;

namespace {

class Signalling : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

TEST(ReactiveEffectTest, RunsAfterTheNotificationAndMayBindWhatNotified)
{
    QProperty<bool> source{false};
    QProperty<bool> derived;
    derived.setBinding([&] { return !source.value(); });
    // What the run builds: a binding over the property that has just notified, made while its
    // notification would still be going on if the run were not deferred.
    std::unique_ptr<QProperty<bool>> lazy;
    int runs = 0;
    bool seen = true;
    ReactiveEffect effect([&] {
        ++runs;
        lazy = std::make_unique<QProperty<bool>>();
        lazy->setBinding([&] { return derived.value(); });
        seen = lazy->value();
    });
    effect.follow(QBindable<bool>(&derived));

    source = true;
    EXPECT_EQ(runs, 0);
    settle();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(seen);

    // Changes that come together run it once; a change of an unfollowed property runs nothing.
    source = false;
    source = true;
    source = false;
    settle();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(seen);
    QProperty<int> other{0};
    other = 1;
    settle();
    EXPECT_EQ(runs, 2);
}

TEST(ReactiveEffectTest, FollowsSignalsAndStopsWhenDisposedOrWhenASourceGoes)
{
    auto signalling = std::make_unique<Signalling>();
    auto source = std::make_unique<QProperty<int>>(0);
    int runs = 0;
    auto effect = std::make_unique<ReactiveEffect>([&] { ++runs; });
    effect->follow(signalling.get(), &Signalling::changed);
    effect->follow(QBindable<int>(source.get()));

    Q_EMIT signalling->changed();
    settle();
    EXPECT_EQ(runs, 1);

    // A source destroyed first leaves the effect sound.
    source.reset();
    Q_EMIT signalling->changed();
    settle();
    EXPECT_EQ(runs, 2);

    // A run posted before dispose does not happen.
    Q_EMIT signalling->changed();
    effect->dispose();
    settle();
    EXPECT_EQ(runs, 2);
    Q_EMIT signalling->changed();
    effect.reset();
    settle();
    EXPECT_EQ(runs, 2);
}

TEST(ReactiveEffectTest, WhatTheRunChangesDoesNotRunItAgain)
{
    QProperty<int> source{0};
    int runs = 0;
    ReactiveEffect effect([&] {
        ++runs;
        source = source.value() + 1;
    });
    effect.follow(QBindable<int>(&source));
    source = 10;
    settle();
    settle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(source.value(), 11);
}

} // namespace

#include "reactive_effect_test.moc"
