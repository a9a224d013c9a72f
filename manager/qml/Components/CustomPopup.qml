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
    // Set while the pop-up tells the result of a card operation (showResult): what
    // happens meanwhile (the card taken out) waits until the user has left it.
    property bool holdsResult: false
    // The result shown has been closed or replaced; emitted once the handler that left it
    // has run, so what follows is shown over whatever it loaded.
    signal resultLeft

    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    width: 476
    height: 293

    function leaveResult() {
        if (!holdsResult)
            return
        holdsResult = false
        Qt.callLater(host.resultLeft)
    }
    function load(w, h, file, params) {
        leaveResult()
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
    // An information pop-up that tells what a card operation ended with.
    function showResult(params) {
        load(476, 293, "Components/InfoPopup.qml", params)
        holdsResult = true
    }
    function closeAndClear() {
        leaveResult()
        loader.source = ""
        popupTitle = ""
        spinner.visible = false
        close()
    }

    onClosed: leaveResult()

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
