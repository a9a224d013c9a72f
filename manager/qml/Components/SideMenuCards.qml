import QtQuick 2.15

// The cards the backend reports, one entry per reader.
Flickable {
    id: list
    property bool menuExpanded: false
    clip: true
    contentHeight: column.height
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        spacing: 28
        Repeater {
            model: backend.readers
            delegate: SideMenuCard {
                readerName: modelData.readerName
                shownName: modelData.shownName
                cardType: modelData.cardType
                menuExpanded: list.menuExpanded
            }
        }
    }
}
