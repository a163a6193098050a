#pragma once

#include "service/shell/app_ui.h"

#include <QObject>
#include <QPointer>

#include <vector>

class QQuickItem;

namespace wendloper {

// The mounted application's navigator over its StackView: pages are pushed onto the stack, and
// each push completes with the page's "result" property once the page has been popped.
class StackNavigator final : public QObject, public AppNavigator {
    Q_OBJECT

public:
    // `application` is the application's root item, `stack` its StackView.
    StackNavigator(QQuickItem &application, QQuickItem &stack);
    ~StackNavigator() override;

    QObject *rootContext() const override;
    AppTheme theme() const override;
    std::optional<QLocale> locale() const override;
    wendl::Future<QVariant> push(PageBuilder builder) override;

    int depth() const;

private Q_SLOTS:
    void stackChanged();

private:
    struct Pushed {
        QPointer<QObject> page;
        // The stack's depth below the page.
        int below = 0;
        wendl::Completer<QVariant> result;
    };

    void settle(Pushed &pushed);
    // The page that shows `notice` (title, text, buttons, dismissible); it takes the notice over.
    QObject *noticePage(QObject *notice) const;

    QPointer<QQuickItem> application_;
    QPointer<QQuickItem> stack_;
    std::vector<Pushed> pushed_;
};

} // namespace wendloper
