import QtQuick 2.15
import Style 1.0
import "Components"

// One identity field: its label over the value; hidden when the value is empty.
Item {
    id: row
    property string label: ""
    property string value: ""
    property bool emphasised: false
    objectName: "icaoRow_" + label
    visible: value !== ""
    width: 273
    height: visible ? 43 : 0
    Text {
        text: row.label
        font.family: "Poppins"
        font.pixelSize: 10
        color: Theme.get.icaoLabelColor
    }
    ElidedField {
        y: 16
        fullText: row.value
        maxWidth: 273
        font.family: row.emphasised ? "Poppins SemiBold" : "Poppins"
        font.pixelSize: 14
        color: row.emphasised ? Theme.get.icaoVarLabelSemiboldColor : Theme.get.icaoVarLabel
    }
}
