import QtQuick 2.15
import Style 1.0

// A round icon button: the icon of the current theme, a soft shadow (none in the
// high-contrast theme), the hovered and selected looks of its kind.
Item {
    id: button
    property string icon: "iconDefault"
    property int iconWidth: 32
    property int iconHeight: 32
    property bool isSelected: false
    property string buttonType: "standardBtn"
    property bool isHovered: false
    readonly property bool hovered: mouse.containsMouse || isHovered
    signal clicked

    width: 46
    height: 46

    Shadow {
        target: circle
        visible: Theme.name !== "highContrast"
        blur: 10
        cornerRadius: circle.radius
        opacity: 0.16
        color: button.hovered ? Theme.get.roundButtonContainsMouseColorBlur[button.buttonType]
                              : Theme.get.roundButtonShadowColor[button.buttonType]
    }
    Rectangle {
        id: circle
        anchors.fill: parent
        radius: width / 2
        color: button.hovered ? Theme.get.roundButtonContainsMouseColor[button.buttonType]
                              : (button.isSelected ? Theme.get.roundButtonColorSelected[button.buttonType]
                                                   : Theme.get.roundButtonColor[button.buttonType])
    }
    Image {
        readonly property string themed: Theme.icon(button.icon, button.hovered ? "Hover" : (button.isSelected ? "Selected" : ""))
        anchors.centerIn: parent
        width: button.iconWidth
        height: button.iconHeight
        sourceSize: Qt.size(button.iconWidth * 2, button.iconHeight * 2)
        // The high-contrast side menu is black: its icons are drawn white there.
        source: Theme.name === "highContrast" && button.buttonType === "sideBtn" && !button.hovered
                ? "image://pictures/tinted/ffffff/" + themed.replace("qrc:/qml/", "") : themed
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
