import QtQuick 2.15
import Style 1.0

// An information pop-up: the type's icon, a title in the type's colour, a
// description (may hold <b> and <br>) and one or two buttons, each leading to a
// form or closing the host.
Item {
    id: info
    property string title: ""
    property string description: ""
    property string msgType: "none"
    property string l_btnText: ""
    property string r_btnText: ""
    property string l_btnPath: ""
    property string r_btnPath: ""
    property var params: ({})
    property bool isPinpad: false

    readonly property var typeColours: ({"error": "#e5104a", "success": "#6ebb6e", "info": "#136c9b",
                                         "warning": "#e5104a", "none": "#333333"})

    function formSize() {
        return isPinpad ? Qt.size(578, 363) : Qt.size(476, 399)
    }

    Column {
        id: column
        y: 55
        x: 24
        width: parent.width - 48
        spacing: 16
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: info.msgType !== "none" && info.msgType !== ""
            width: 40
            height: 40
            sourceSize: Qt.size(80, 80)
            source: visible ? "qrc:/qml/assets/" + info.msgType + ".svg" : ""
        }
        Text {
            objectName: "infoTitle"
            width: parent.width
            text: info.title
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            textFormat: Text.StyledText
            font.family: "Poppins SemiBold"
            font.pixelSize: 14
            color: info.typeColours[info.msgType] || "#333333"
        }
        Text {
            objectName: "infoDescription"
            width: parent.width
            visible: text !== ""
            text: info.description
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            textFormat: Text.StyledText
            font.family: "Poppins"
            font.pixelSize: 12
            color: Theme.get.infoPopupTextInputColor
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 30
        spacing: 24
        PopupButtonActive {
            id: leftButton
            objectName: "infoLeftButton"
            width: 118
            visible: info.l_btnText !== ""
            text: info.l_btnText
            focus: visible
            onClicked: {
                if (info.l_btnPath !== "") {
                    var s = info.formSize()
                    popup.load(s.width, s.height, info.l_btnPath, info.params)
                } else {
                    popup.closeAndClear()
                }
            }
        }
        PopupButtonUnactive {
            id: rightButton
            objectName: "infoRightButton"
            width: 118
            visible: info.r_btnText !== ""
            text: info.r_btnText
            focus: visible && !leftButton.visible
            onClicked: {
                if (info.r_btnPath !== "") {
                    var s = info.formSize()
                    popup.showLoader(s.width, s.height)
                    popup.load(s.width, s.height, info.r_btnPath, info.params)
                } else {
                    popup.closeAndClear()
                }
            }
        }
    }
}
