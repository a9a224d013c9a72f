// kelvanor-monitor-store: the monitor's card-state store served on the session bus
// without the tray window, for runs of the suite's programs that share card state
// (tests, the PKCS#11 benchmark) on a machine without the monitor:
//
//   kelvanor-monitor-store [--card-read READER]...
//
// --card-read marks the card in READER as read by the monitor, as the monitor does
// once it has read a card put in. Prints "ready" once it owns the cache channel's
// name, serves until SIGTERM or SIGINT, then prints "entries N" and ends. Ends with 1
// when there is no session bus or another process serves the channel.
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "app_messages.h"
#include "ipc_objc.h"
#include "store.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    const ssize_t n = ::write(signalPipe[1], &c, 1);
    (void)n;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList marked;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--card-read") == 0 && i + 1 < argc) {
            marked << QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: kelvanor-monitor-store [--card-read READER]...\n");
            return 2;
        }
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return 1;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    CacheIpc channel;
    channel.setName(QByteArray(appmsg::kChannelCache));
    channel.setSealedOnly(true);
    Store store;
    QObject::connect(&channel, &IpcBase::received, &store, &Store::received);
    QObject::connect(&store, &Store::send, &channel, &IpcObjc::send);
    QObject::connect(&store, &Store::message, [](const QString& title, const QString& text) {
        std::printf("message %s | %s\n", title.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(stdout);
    });
    if (!channel.start()) {
        std::fprintf(stderr, "kelvanor-monitor-store: no session bus, or the channel's name is taken\n");
        return 1;
    }
    for (const QString& reader : marked) store.setCardIsRead(reader, true);
    std::printf("ready\n");
    std::fflush(stdout);
    const int rc = app.exec();
    std::printf("entries %zu\n", store.size());
    std::fflush(stdout);
    return rc;
}
