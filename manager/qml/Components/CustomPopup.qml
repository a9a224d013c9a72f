import QtQuick 2.15
import QtQuick.Controls 2.15
import QtAnimatedSvg 1.0
import Pictures 1.0
import Style 1.0

// The window's one pop-up host: information pop-ups and the PIN forms are loaded
// into it (files named from the QML folder), with a spinner layer for card work.
Popup {
    id: host
    property string popupTitle: ""
    property Item blurSource: null
    readonly property alias content: loader.item
    readonly property alias loaderVisible: spinner.visible
    readonly property real titleRight: title.x + title.implicitWidth

    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    width: 476
    height: 293

    function load(w, h, file, params) {
        if (w > 0 && h > 0) {
            width = w
            height = h
            x = Math.round((parent.width - w) / 2)
            y = Math.round((parent.height - h) / 2)
        }
        popupTitle = ""
        if (file === "")
            loader.source = ""
        else
            loader.setSource(Qt.resolvedUrl("../" + file), params === undefined ? {} : params)
        open()
        spinner.visible = file === ""
    }
    function showLoader(w, h) {
        if (w !== undefined && w > 0 && h > 0) {
            load(w, h, "")
        } else {
            loader.source = ""
            spinner.visible = true
            open()
        }
    }
    function closeAndClear() {
        loader.source = ""
        popupTitle = ""
        spinner.visible = false
        close()
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 }
        NumberAnimation { property: "scale"; from: 0.4; to: 1; duration: 200; easing.type: Easing.OutBack }
    }

    Overlay.modal: Item {
        BlurredView {
            anchors.fill: parent
            source: host.blurSource
            radius: 14
        }
        Rectangle {
            anchors.fill: parent
            color: "#000000"
            opacity: 0.355
        }
    }

    background: Rectangle {
        objectName: "popupBackground"
        color: Theme.get.customPopupColor
        radius: 4
        border.width: Theme.name === "highContrast" ? 1 : 0
        border.color: "#000000"
        Shadow {
            z: -1
            visible: Theme.name !== "highContrast"
            blur: 12
            cornerRadius: 4
            color: Theme.get.customPopupShadowColor
        }
    }

    contentItem: Item {
        Text {
            id: title
            x: 24
            y: 24
            text: host.popupTitle
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            font.family: "Poppins"
            font.bold: true
            font.pixelSize: 14
            color: Theme.get.customPopupTitleColor
        }
        Loader {
            id: loader
            anchors.fill: parent
            focus: true
        }
        Image {
            id: cross
            width: crossMouse.containsMouse ? 14 : 11
            height: width
            anchors.top: parent.top
            anchors.topMargin: 24 - (width - 11) / 2
            anchors.right: parent.right
            anchors.rightMargin: 22 - (width - 11) / 2
            source: Theme.asset("popup_close_")
            sourceSize: Qt.size(28, 28)
            MouseArea {
                id: crossMouse
                anchors.fill: parent
                anchors.margins: -6
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: host.closeAndClear()
            }
        }
        Rectangle {
            id: spinner
            anchors.fill: parent
            visible: false
            color: Theme.get.customPopupColor
            radius: 4
            AnimatedSvg {
                anchors.centerIn: parent
                width: 100
                height: 100
                source: Theme.asset("loader_")
            }
            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.AllButtons
                onWheel: wheel.accepted = true
            }
        }
    }
}
