// The manager's floor: a Qt Quick window of the manager's size that loads the QML
// modules the manager's pages import, and shows one text. Nothing moves in it.
#include <QApplication>
#include <QQmlApplicationEngine>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import Qt.labs.platform 1.1 as Platform
ApplicationWindow {
    visible: true
    width: 1026
    height: 622
    title: "floor"
    Rectangle {
        id: panel
        anchors.fill: parent
        color: "#F6F6F6"
        Label { anchors.centerIn: parent; text: "floor" }
    }
}
)");
    if (engine.rootObjects().isEmpty()) return 1;
    return app.exec();
}
