import QtQuick 2.15
import QtAnimatedSvg 1.0
import Style 1.0

// The holder's photograph, asked of the backend once per visit; the loader
// animation runs in the frame until it arrives.
Item {
    id: frame
    property bool loaded: false
    Image {
        id: photo
        objectName: "photo"
        anchors.fill: parent
        visible: frame.loaded
        fillMode: Image.PreserveAspectFit
    }
    AnimatedSvg {
        anchors.centerIn: parent
        width: 100
        height: 100
        scale: 0.6
        visible: !frame.loaded
        source: Theme.asset("loader_")
    }
    Connections {
        target: backend
        function onPhotoLoaded(data) {
            photo.source = data.length > 0 ? "data:image/jpeg;base64," + data : ""
            frame.loaded = true
        }
    }
    Component.onCompleted: backend.getPhoto()
}
