import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// The filled button of pop-ups and forms; Return and Enter click it.
Button {
    id: control
    height: 40
    font.family: "Poppins"
    font.pixelSize: 14
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.get.popupButtonActiveTextColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 4
        border.width: 1
        color: !control.enabled ? Theme.get.popupButtonActiveDisabledColor
             : control.hovered ? Theme.get.popupButtonActiveBackgroundHoverColor
             : control.activeFocus ? Theme.get.popupButtonActiveBackgroundFocusColor
             : Theme.get.popupButtonActiveEnabledColor
        border.color: !control.enabled ? Theme.get.popupButtonActiveDisabledColor
                    : control.hovered ? Theme.get.popupButtonActiveBorderHoverColor
                    : control.activeFocus ? Theme.get.popupButtonActiveBorderFocusColor
                    : Theme.get.popupButtonActiveEnabledColor
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: Qt.PointingHandCursor
    }
}
