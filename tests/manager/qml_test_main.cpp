// The QML tests of the manager's interface (Qt Quick Test, offscreen on the software
// backend): the QML types with the scripted Backend, and the start-up properties.
#include <QQmlEngine>
#include <QtQuickTest>

#include "ui_rig.h"

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { uirig::init(); }
    void qmlEngineAvailable(QQmlEngine* engine) { uirig::setTestContext(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(manager_qml, Setup)
#include "qml_test_main.moc"
