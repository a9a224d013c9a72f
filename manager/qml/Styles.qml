pragma Singleton
import QtQuick 2.15

// Colours of the manager's interface (the themes come with the QML interface).
QtObject {
    readonly property color background: "#ffffff"
}
