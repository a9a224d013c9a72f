import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// The pages' vertical scroll bar: a thin track and a handle that darkens while used.
ScrollBar {
    id: bar
    property bool makeVisible: false
    orientation: Qt.Vertical
    width: 9
    policy: makeVisible ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    visible: makeVisible
    anchors.right: parent ? parent.right : undefined
    anchors.rightMargin: 13
    anchors.top: parent ? parent.top : undefined
    anchors.topMargin: 53
    height: parent ? parent.height - 90 : 0

    background: Item {
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 3
            height: parent.height
            color: Theme.get.scrollBarCustomColor
        }
    }
    contentItem: Rectangle {
        implicitWidth: 9
        radius: 4
        color: bar.hovered || bar.pressed ? Theme.get.scrollBarCustomInteractedColor
                                          : Theme.get.scrollBarCustomNotInteractedColor
    }
}
