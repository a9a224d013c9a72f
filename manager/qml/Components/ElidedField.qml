import QtQuick 2.15
import Style 1.0

// A read-only value cut with an ellipsis to its width, with the full text as a tool
// tip when cut and, when copyable, "Kopiuj" on a right click. Card texts are shown
// as plain text only, as the Backend gives them (their controls shown as codes).
TextInput {
    id: field
    property string fullText: ""
    property bool copyable: true
    property real maxWidth: 150
    width: maxWidth
    readOnly: true
    selectByMouse: false
    // In line with its label whatever the text's script (an isolated right-to-left name).
    horizontalAlignment: TextInput.AlignLeft
    text: metrics.elidedText
    font.family: "Poppins"
    font.pixelSize: 12
    clip: true
    TextMetrics {
        id: metrics
        font: field.font
        text: field.fullText
        elide: Text.ElideRight
        elideWidth: field.maxWidth
    }
    ContextMenu {
        textEdit: field
        fullTextTip: field.fullText
        clickable: field.copyable
        toolTipVisible: metrics.elidedText !== field.fullText
    }
}
