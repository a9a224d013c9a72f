import QtQuick 2.15
import Style 1.0
import "Components"

// A collapsible section of the home page: a title with its help, and a round
// button that opens and closes it.
Rectangle {
    id: section
    property string title: ""
    property string helpText: ""
    property real openHeight: 200
    property bool opened: false
    // The section's body, made when the section first opens and kept from then on: a
    // section never opened (the page is made anew at each visit) costs nothing.
    property Component body: null
    readonly property Item content: content.item
    property bool wasOpened: false
    signal aboutToOpen

    onOpenedChanged: if (opened) wasOpened = true

    height: opened ? openHeight : 52
    Behavior on height { NumberAnimation { duration: 200 } }
    clip: true
    color: Theme.get.pageReadersColor
    border.width: 1
    border.color: Theme.get.pageReadersItemBorderColor

    function open() {
        if (opened)
            return
        aboutToOpen()
        opened = true
    }
    function close() { opened = false }
    function toggle() { opened ? close() : open() }

    Row {
        x: 10
        y: 16
        spacing: 10
        Text {
            text: section.title
            font.family: "Poppins SemiBold"
            font.pixelSize: 14
            color: Theme.get.pageHelpText1Color
        }
        ContextHelp {
            helpText: section.helpText
        }
    }
    RoundButton {
        objectName: "toggle"
        anchors.right: parent.right
        anchors.rightMargin: 18
        y: 10
        width: 33
        height: 33
        icon: "arrowDown"
        iconWidth: 16
        iconHeight: 8
        buttonType: "homePageBtn"
        rotation: section.opened ? 180 : 360
        Behavior on rotation { NumberAnimation { duration: 200 } }
        onClicked: section.toggle()
    }
    Loader {
        id: content
        anchors.fill: parent
        active: section.opened || section.wasOpened
        sourceComponent: section.body
    }
}
