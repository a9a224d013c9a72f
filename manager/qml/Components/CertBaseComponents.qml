import QtQuick 2.15
import com.backend 1.0
import Style 1.0

// The validity badge of a certificate line: a side bar for the states that need
// attention, the label with the date, and the details link.
Item {
    id: badge
    property string expDate: ""
    property int expStatus: Backend.UNDEFINED_EXP
    property bool isSubItem: true
    property int certId: -1
    readonly property var labels: ({
        [Backend.VALID]: qsTr("Ważny do "),
        [Backend.VALID_FROM]: qsTr("Będzie aktywny od "),
        [Backend.EXP_SOON]: qsTr("Certyfikat straci ważność "),
        [Backend.EXPIRED]: qsTr("Certyfikat stracił ważność"),
        [Backend.UNDEFINED_EXP]: ""
    })
    readonly property string labelText: (labels[expStatus] || "") + (expStatus === Backend.EXPIRED ? "" : expDate)

    Rectangle {
        objectName: "sideBar"
        width: 4
        height: parent.height
        visible: badge.expStatus !== Backend.VALID && badge.expStatus !== Backend.UNDEFINED_EXP
        color: Theme.get.expDateRectColor[badge.expStatus]
    }
    Rectangle {
        objectName: "expiryLabel"
        x: parent.width * 0.6 - 12
        y: 16
        height: 20
        radius: 14
        width: label.implicitWidth + 16
        visible: badge.expStatus !== Backend.UNDEFINED_EXP
        color: Theme.get.expDateRectColor[badge.expStatus]
        border.width: badge.expStatus === Backend.VALID ? 1 : 0
        border.color: Theme.get.expDateBorderColor[badge.expStatus]
        Text {
            id: label
            objectName: "expiryText"
            anchors.centerIn: parent
            text: badge.labelText
            textFormat: Text.PlainText
            font.family: "Poppins"
            font.pixelSize: 11
            color: Theme.get.expDateLabelColor[badge.expStatus]
        }
    }
    Text {
        objectName: "detailsLink"
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 16
        visible: badge.certId >= 0
        text: qsTr("Szczegóły")
        font.family: "Poppins"
        font.pixelSize: 12
        font.underline: true
        color: Theme.get.certBaseComponentText2Color
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                sideMenu.collapse()
                backend.openCertPreview(badge.certId)
            }
        }
    }
}
