import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// The outlined button of pop-ups and forms; Return clicks it.
Button {
    id: control
    text: "OK"
    height: 40
    font.family: "Poppins"
    font.pixelSize: 14
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Keys.onReturnPressed: clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.get.popupButtonUnactiveTextColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 4
        color: Theme.get.popupButtonUnactiveContrast
        border.width: control.activeFocus ? 3 : 2
        border.color: Theme.get.popupButtonUnactiveBorderColor
        Rectangle {
            anchors.fill: parent
            anchors.margins: parent.border.width
            radius: 2
            color: control.activeFocus ? Theme.get.popupButtonUnactiveFocusColor
                                       : Theme.get.popupButtonUnactiveHoverColor
            opacity: control.activeFocus ? Theme.get.popupButtonUnactiveFocusOpacity
                   : control.hovered ? Theme.get.popupButtonUnactiveHoverOpacity : 0
        }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: Qt.PointingHandCursor
    }
}
