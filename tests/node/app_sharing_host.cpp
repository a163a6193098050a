// One app invitation served for a browser: `wendl_app_sharing_host <client.zip> [language]`. A LAN
// transport on 127.0.0.2 hosts one real invitation with real app sharing over the given client
// archive (no package: the desktop build). JSON lines out: the invitation's text, then each
// request path the host is asked for, a joiner session's code and its closing reason; commands
// in, one a line: "retire", "close", "approve" and "decline" (the latest joiner session).

#include "node/archive_sharing_content.h"

#include "wendl_transport/lan/lan_node.h"

#include "core/json.h"
#include "lan/app_invitation_record.h"
#include "lan/lan_invitation_host.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace wendloper {
namespace {

void emitLine(const wendl::Json &line)
{
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

class SharingHost {
public:
    SharingHost(QString archive, QString language) : language_(std::move(language))
    {
        client_ = std::make_shared<OfflineWebClient>(std::make_shared<test::ArchiveFileAssets>(std::move(archive)));
    }

    QCoro::Task<> start()
    {
        QCoro::Task<std::shared_ptr<AppSharingContent>> creating = test::archiveSharingContent(client_, language_);
        content_ = co_await creating;
        const bool present = content_->clientPresent();
        node_.inPerson = true;
        // A clock that stands still: the invitation lives until it is retired.
        invitation_ = wendl::AppInvitationRecord::create(
            node_.ids.privateProfile.id, *node_.ids.privateIdentity, [] { return true; }, *node_.ids.publicIdentity,
            [] { return qint64(0); });
        // Every GET and HEAD asks for a stream first, so each request is logged once here.
        std::shared_ptr<AppSharingContent> content = content_;
        wendl::LanHost::StreamContent stream =
            [content](QUrl uri) -> QCoro::Task<std::optional<wendl::LanStreamContent>> {
            emitLine({{"event", "request"}, {"path", uri.path().toStdString()}});
            QCoro::Task<std::optional<wendl::LanStreamContent>> loading = content->loadStream(std::move(uri));
            co_return co_await loading;
        };
        QCoro::Task<wendl::LanInvitationHost *> hosting = node_.transport->hostInvitation(
            invitation_, QSet<QString>{node_.address}, content_->contentFunction(), {}, std::move(stream));
        QObject::connect(node_.transport.get(), &wendl::LanTransport::sessions, [this](wendl::SecureSession *session) {
            session_ = session;
            QObject::connect(session, &wendl::SecureSession::states, [session](wendl::SessionState state) {
                if (state == wendl::SessionState::pairing && session->verificationCode()) {
                    emitLine({{"event", "code"}, {"code", session->verificationCode()->toStdString()}});
                } else if (state == wendl::SessionState::connected) {
                    emitLine({{"event", "connected"}, {"peer", session->peerProfile().name.toStdString()}});
                } else if (state == wendl::SessionState::closed) {
                    emitLine({{"event", "sessionClosed"},
                              {"reason", session->closeReason().value_or(QString()).toStdString()}});
                }
            });
        });
        wendl::LanInvitationHost *host = co_await hosting;
        wendl::Future<void> prepared =
            content_->prepare(invitation_, [invitation = invitation_] { return invitation->live(); });
        co_await prepared;
        const QUrl origin(QStringLiteral("http://%1:%2").arg(node_.address).arg(*host->port()));
        emitLine({{"event", "invitation"},
                  {"text", invitation_->textAt(origin)->encode().toStdString()},
                  {"port", *host->port()},
                  {"token", invitation_->token().toStdString()},
                  {"client", present}});
        input_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input_.get(), &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    void readInput()
    {
        char chunk[1024];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input_->setEnabled(false);
            wendl::runDetached(close(), QStringLiteral("Sharing host close"));
            return;
        }
        pending_.append(chunk, got);
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const QByteArray line = pending_.left(end).trimmed();
            pending_.remove(0, end + 1);
            if (line == "retire") {
                content_->retire();
                emitLine({{"event", "retired"}});
            } else if ((line == "approve" || line == "decline") && session_) {
                QPointer<wendl::SecureSession> session = session_;
                auto consent = [](QPointer<wendl::SecureSession> session, bool approve) -> QCoro::Task<> {
                    co_await (approve ? session->approve() : session->decline());
                };
                wendl::runDetached(consent(session, line == "approve"), QStringLiteral("Sharing host consent"));
            } else if (line == "close") {
                input_->setEnabled(false);
                wendl::runDetached(close(), QStringLiteral("Sharing host close"));
                return;
            } else if (!line.isEmpty()) {
                emitLine({{"event", "error"}, {"error", "Unknown command"}});
            }
        }
    }

    QCoro::Task<> close()
    {
        QCoro::Task<> closing = node_.transport->closeInvitation(invitation_);
        co_await closing;
        wendl::Future<void> closed = content_->close();
        co_await closed;
        QCoro::Task<> disposing = node_.transport->dispose();
        co_await disposing;
        emitLine({{"event", "closed"}});
        QCoreApplication::exit(0);
    }

    QString language_;
    std::shared_ptr<OfflineWebClient> client_;
    wendl::test::LanNode node_{QStringLiteral("Ada"), QStringLiteral("127.0.0.2")};
    std::shared_ptr<wendl::AppInvitationRecord> invitation_;
    std::shared_ptr<AppSharingContent> content_;
    std::unique_ptr<QSocketNotifier> input_;
    QPointer<wendl::SecureSession> session_;
    QByteArray pending_;
};

} // namespace
} // namespace wendloper

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: wendl_app_sharing_host <client.zip> [language]\n");
        return 2;
    }
    wendloper::SharingHost host(args.at(1), args.size() == 3 ? args.at(2) : QStringLiteral("en"));
    bool failed = false;
    auto starting = [](wendloper::SharingHost *host, bool *failed) -> QCoro::Task<> {
        try {
            QCoro::Task<> start = host->start();
            co_await start;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Sharing host failed to start: %s\n", error.what());
            *failed = true;
            QCoreApplication::exit(1);
        }
    };
    std::optional<QCoro::Task<>> started;
    QTimer::singleShot(0, &app, [&] { started.emplace(starting(&host, &failed)); });
    const int code = app.exec();
    return failed ? 1 : code;
}
