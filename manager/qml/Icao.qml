import QtQuick 2.15
import Style 1.0
import "Components"

// The identity block: the holder's photograph and data from the card's data
// groups, with a warning when the document expires within 180 days or has expired.
Item {
    id: icao
    property var icaoData: backend.icaoData
    property bool maximized: false
    // Whole days until the expiry date; NaN for a date that does not read as one
    // ("31.02.2031", a short MRZ's "..20"): such a date gets no warning.
    readonly property real daysLeft: {
        var text = icaoData.expireDate || ""
        if (text === "")
            return NaN
        var date = Date.fromLocaleString(Qt.locale(), text, "dd.MM.yyyy")
        return Math.floor((date.getTime() - new Date().getTime()) / 86400000)
    }
    readonly property bool warn: isFinite(daysLeft) && daysLeft <= 180
    readonly property string warningText: !warn ? "" : (daysLeft >= 1 ? qsTr("E-travik niedługo straci ważność")
                                                                      : qsTr("E-travik stracił ważność"))
    readonly property var leftRows: [
        {"label": qsTr("Seria i numer dowodu"), "key": "serialNr"},
        {"label": qsTr("Data urodzenia"), "key": "birthDay"},
        {"label": qsTr("PESEL"), "key": "pesel"},
        {"label": qsTr("Imię"), "key": "name"},
        {"label": qsTr("Nazwisko"), "key": "surname"},
        {"label": qsTr("Miejsce urodzenia"), "key": "birthPlace"},
        {"label": qsTr("Organ wydający"), "key": "issuer"}
    ]
    readonly property var rightRows: [
        {"label": qsTr("Data ważności"), "key": "expireDate"},
        {"label": qsTr("Obywatelstwo"), "key": "nationality"},
        {"label": qsTr("Imiona rodziców"), "key": "parentsNames"},
        {"label": qsTr("Drugie imię"), "key": "secondName"},
        {"label": qsTr("Płeć"), "key": "sex"},
        {"label": qsTr("Data wydania dokumentu"), "key": "issueDate"}
    ]
    width: 832
    height: maximized ? 72 + Math.max(leftColumn.height, rightColumn.height) : 215
    Behavior on height { NumberAnimation { duration: 1000 } }
    clip: true

    Shadow {
        target: frame
        blur: 5
        color: Theme.get.icaoGlowColor
    }
    Rectangle {
        id: frame
        x: 5
        y: 5
        width: 160
        height: 205
        color: Theme.get.pageTravikColor
    }
    IcaoPhoto {
        x: 5
        y: 5
        width: 160
        height: 205
    }

    TextInput {
        id: fullName
        objectName: "fullName"
        x: 198
        width: icao.width - x - 10
        readOnly: true
        selectByMouse: true
        mouseSelectionMode: TextInput.SelectWords
        text: nameMetrics.elidedText
        font.family: "Poppins SemiBold"
        font.pixelSize: 16
        font.letterSpacing: -0.16
        color: Theme.get.icaoTextEditColor
        selectionColor: Theme.get.icaoTextSelectionColor
        selectedTextColor: Theme.get.icaoTextSelectedColor
        TextMetrics {
            id: nameMetrics
            font: fullName.font
            text: icao.icaoData.fullName || ""
            elide: Text.ElideRight
            elideWidth: fullName.width
        }
        ContextMenu {
            textEdit: fullName
            fullTextTip: icao.icaoData.fullName || ""
            toolTipVisible: nameMetrics.elidedText !== (icao.icaoData.fullName || "")
        }
    }

    Rectangle {
        objectName: "expiryWarning"
        x: 491
        y: 58
        height: 28
        radius: 14
        visible: icao.warn
        width: warningLabel.implicitWidth + 90 + 10
        color: icao.daysLeft >= 1 ? Theme.get.icaoWarningToExpireColor : Theme.get.icaoWarningExpiredColor
        Text {
            id: warningLabel
            objectName: "expiryWarningText"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: icao.warningText
            font.family: "Poppins"
            font.pixelSize: 12
            color: Theme.get.icaoWarningColor
        }
    }

    Column {
        id: leftColumn
        x: 198
        y: 39
        spacing: 16
        Repeater {
            model: icao.leftRows
            delegate: IcaoRow {
                label: modelData.label
                value: icao.icaoData[modelData.key] || ""
            }
        }
    }
    Column {
        id: rightColumn
        x: 501
        y: 39
        spacing: 16
        Repeater {
            model: icao.rightRows
            delegate: IcaoRow {
                label: modelData.label
                value: icao.icaoData[modelData.key] || ""
                emphasised: modelData.key === "expireDate" && icao.warn
            }
        }
    }

    // The bar that shows the whole block or folds it again.
    Item {
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: 648
        height: 69
        Rectangle {
            width: parent.width
            height: 54
            visible: !icao.maximized
            gradient: Gradient {
                GradientStop { position: 0.1; color: "transparent" }
                GradientStop { position: 1.0; color: Theme.get.icaoExpandingBarGradientColor }
            }
        }
        Rectangle {
            objectName: "expandStrip"
            y: 54
            width: parent.width
            height: 15
            color: Theme.get.icaoResizeAreaColor
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                x: 0
                width: 302
                height: 2
                color: Theme.get.icaoResizeAreaLeftLineColor
            }
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                width: 302
                height: 2
                color: Theme.get.icaoResizeAreaRightLineColor
            }
            Image {
                anchors.centerIn: parent
                width: stripMouse.containsMouse ? 18 : 14
                height: stripMouse.containsMouse ? 10 : 8
                sourceSize: Qt.size(36, 20)
                source: "qrc:/qml/assets/arrow_down.svg"
                rotation: icao.maximized ? 180 : 360
                Behavior on rotation { NumberAnimation { duration: 1000 } }
            }
            MouseArea {
                id: stripMouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: icao.maximized = !icao.maximized
            }
        }
    }
}
