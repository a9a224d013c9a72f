import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// Placed over a read-only text field whose text may be elided: a right click
// selects the field and offers "Kopiuj" of the full text; while the mouse rests on
// an elided field a tool tip shows the full text.
MouseArea {
    id: area
    property Item textEdit: null
    property string fullTextTip: ""
    property bool clickable: true
    property bool toolTipVisible: false

    anchors.fill: textEdit
    hoverEnabled: true
    acceptedButtons: Qt.RightButton
    cursorShape: Qt.IBeamCursor

    onClicked: {
        if (!clickable)
            return
        if (textEdit && textEdit.selectAll)
            textEdit.selectAll()
        menu.active = true
        menu.item.popup()
    }

    // The tool tip and the menu are made when first wanted: a page holds many such fields.
    Loader {
        anchors.fill: parent
        active: area.containsMouse && area.toolTipVisible
        sourceComponent: ToolTip {
            objectName: "fullTextTip"
            visible: !(menu.item && menu.item.visible)
            delay: 500
            height: 30
            contentItem: Text {
                text: area.fullTextTip
                textFormat: Text.PlainText
                font.family: "Poppins"
                font.pixelSize: 12
                color: Theme.get.contextMenuToolTipTextColor
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                color: Theme.get.contextMenuToolTipColor
                border.color: Theme.get.contextMenuBorderColor
                radius: 3
            }
        }
    }

    Loader {
        id: menu
        anchors.fill: parent
        active: false
        sourceComponent: Menu {
            objectName: "copyMenu"
            onClosed: if (area.textEdit && area.textEdit.deselect) area.textEdit.deselect()
            background: Rectangle {
                implicitWidth: 90
                color: Theme.get.contextMenuItemRectColor
                border.color: Theme.get.contextMenuBorderColor
            }
            MenuItem {
                id: copyItem
                text: qsTr("Kopiuj")
                implicitWidth: 90
                implicitHeight: 36
                onTriggered: clipboard.copyText(area.fullTextTip)
                contentItem: Text {
                    text: copyItem.text
                    font.family: "Poppins"
                    font.pixelSize: 14
                    color: Theme.get.contextMenuText1Color
                    verticalAlignment: Text.AlignVCenter
                }
                // The clipboard through a hidden text field (QML has no clipboard of its
                // own). Its function has a name of its own: one called copy() would hide
                // the field's copy() and call itself.
                TextEdit {
                    id: clipboard
                    visible: false
                    function copyText(fullText) {
                        clipboard.text = fullText
                        clipboard.selectAll()
                        clipboard.copy()
                        clipboard.text = ""
                    }
                }
                background: Rectangle {
                    color: copyItem.highlighted ? Theme.get.contextMenuItemHoveredColor : Theme.get.contextMenuItemColor
                }
            }
        }
    }
}
