import QtQuick 2.15
import Style 1.0
import "Validity.js" as Validity

// One certificate of a container: subject, issuer, serial number and the validity badge.
Rectangle {
    id: line
    property var cert: ({})
    property int expStatus: 0
    height: 81
    color: Theme.get.subCertColor

    Rectangle { width: parent.width; height: 1; color: Theme.get.subCertBorderTopColor }
    Rectangle { y: parent.height - 1; width: parent.width; height: 1; color: Theme.get.subCertBorderBottomColor }

    CertBaseComponents {
        anchors.fill: parent
        expDate: Validity.shownDate(line.cert.expire || "", line.cert.validFrom || "")
        expStatus: line.expStatus
        certId: line.cert.certId === undefined ? -1 : line.cert.certId
    }

    readonly property real serialX: width * 0.6 - 5
    Row {
        x: 22
        y: 18
        Text {
            id: subjectLabel
            text: qsTr("Podmiot: ")
            font.family: "Poppins"
            font.pixelSize: 12
            color: Theme.get.subCertTextLabelColor
        }
        ElidedField {
            objectName: "subject"
            fullText: line.cert.subject || ""
            copyable: false
            maxWidth: line.serialX - 22 - subjectLabel.width - 12
            color: Theme.get.subCertTextValueColor
        }
    }
    Row {
        x: 22
        y: 49
        Text {
            id: issuerLabel
            text: qsTr("Wystawca: ")
            font.family: "Poppins"
            font.pixelSize: 12
            color: Theme.get.subCertTextLabelColor
        }
        ElidedField {
            objectName: "issuer"
            fullText: line.cert.issuer || ""
            copyable: false
            maxWidth: line.serialX - 22 - issuerLabel.width - 10
            color: Theme.get.subCertTextValueColor
        }
    }
    Row {
        x: line.serialX
        y: 49
        Text {
            id: snLabel
            text: qsTr("S/N: ")
            font.family: "Poppins"
            font.pixelSize: 12
            color: Theme.get.subCertTextLabelColor
        }
        ElidedField {
            fullText: line.cert.serialNumber || ""
            maxWidth: line.width * 0.3 - 14 - snLabel.width
            color: Theme.get.subCertTextValueColor
        }
    }
}
