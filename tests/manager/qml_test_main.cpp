// The QML tests of the manager's interface (Qt Quick Test, offscreen on the software
// backend): the QML types with the scripted Backend, and the start-up properties.
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQuickTest>

#include <memory>

#include "ui_rig.h"

// A local HTTP listener that answers nothing and notes the path of each request: what
// a text shown as markup would fetch (an <img src=...>) reaches it.
class Listener : public QObject {
    Q_OBJECT
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(QStringList paths READ paths NOTIFY pathsChanged)
public:
    Listener()
    {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    if (!s->canReadLine()) return;
                    const QList<QByteArray> words = s->readLine().split(' ');
                    paths_ << QString::fromUtf8(words.value(1));
                    emit pathsChanged();
                    s->disconnectFromHost();
                });
            }
        });
    }
    int port() const { return server_.serverPort(); }
    QStringList paths() const { return paths_; }

signals:
    void pathsChanged();

private:
    QTcpServer server_;
    QStringList paths_;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { uirig::init(); }
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        uirig::setTestContext(*engine);
        // Made once the application runs: its socket needs the event loop's dispatcher.
        if (!listener_) listener_.reset(new Listener);
        engine->rootContext()->setContextProperty("markupListener", listener_.get());
    }

private:
    std::unique_ptr<Listener> listener_;
};

QUICK_TEST_MAIN_WITH_SETUP(manager_qml, Setup)
#include "qml_test_main.moc"
