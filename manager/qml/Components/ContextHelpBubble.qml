import QtQuick 2.15

// The window's help bubble, above everything; kept inside the window.
Item {
    id: bubble
    property bool shown: false
    property string helpText: ""
    readonly property string shownText: helpText === "" ? qsTr("To miejsce nie zawiera jeszcze pomocy.") : helpText
    visible: shown
    width: Math.min(measure.implicitWidth, 410) + 10
    height: label.implicitHeight + 10
    z: 1000

    function showAt(text, px, py) {
        helpText = text
        var w = parent ? parent.width : width
        var h = parent ? parent.height : height
        x = Math.max(0, Math.min(px, w - width))
        y = Math.max(0, Math.min(py, h - height))
        shown = true
    }
    function hide() {
        shown = false
    }

    Rectangle {
        anchors.fill: parent
        color: "#E6E6E6"
        opacity: 0.8
        radius: 3
    }
    Text {
        id: measure
        visible: false
        text: bubble.shownText
        font.family: "Poppins"
        font.pixelSize: 14
    }
    Text {
        id: label
        objectName: "helpBubbleText"
        x: 5
        y: 5
        width: bubble.width - 10
        text: bubble.shownText
        font.family: "Poppins"
        font.pixelSize: 14
        color: "#333333"
        wrapMode: Text.WrapAnywhere
        horizontalAlignment: Text.AlignJustify
    }
}
