import QtQuick 2.15
import Style 1.0

// A check box with a square indicator and the theme's check mark.
Item {
    id: box
    property bool checked: false
    property string desc: ""
    property int indicatorSize: 20
    signal clicked

    height: 20
    implicitWidth: indicator.width + 10 + label.implicitWidth
    width: implicitWidth

    Rectangle {
        id: indicator
        width: box.indicatorSize
        height: box.indicatorSize
        anchors.verticalCenter: parent.verticalCenter
        radius: 3
        color: "transparent"
        border.color: Theme.get.pageSettingsCheckboxText1Color
        border.width: 1
        Image {
            anchors.centerIn: parent
            width: parent.width
            height: parent.height
            visible: box.checked
            source: "qrc:/qml/assets/check_" + Theme.name + ".svg"
        }
    }
    Text {
        id: label
        anchors.left: indicator.right
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: box.desc
        font.family: "Poppins"
        font.pixelSize: 12
        color: Theme.get.pageSettingsCheckboxText2Color
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            box.checked = !box.checked
            box.clicked()
        }
    }
}
