import QtQuick 2.15
import Style 1.0

// A round help icon: a click shows its help bubble at once, three seconds of rest
// show it too, leaving hides it.
Item {
    id: help
    property string helpText: ""
    property point enteredAt: Qt.point(0, 0)
    width: 20
    height: 20

    function show() {
        if (!helpBubble.shown)
            helpBubble.showAt(helpText, enteredAt.x + 10, enteredAt.y + 10)
    }

    RoundButton {
        anchors.centerIn: parent
        width: 20
        height: 20
        icon: "iconHelp"
        iconWidth: 17
        iconHeight: 17
        isHovered: mouse.containsMouse
    }
    Timer {
        id: rest
        interval: 3000
        onTriggered: help.show()
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: {
            help.enteredAt = mapToItem(null, mouseX, mouseY)
            rest.restart()
        }
        onExited: {
            rest.stop()
            helpBubble.hide()
        }
        onClicked: {
            rest.stop()
            help.show()
        }
    }
}
