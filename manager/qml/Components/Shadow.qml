import QtQuick 2.15

// A soft shadow around its target (a rectangle of the target's size, corners rounded by
// cornerRadius), blurred over `blur` pixels: a picture the program makes once for each
// look (pictures.h), stretched in its middle over the target's size, so it shows the
// same under every scene-graph renderer. It lies behind the target, which covers its middle.
BorderImage {
    id: shadow
    property Item target: parent
    property int blur: 10
    property real cornerRadius: 0
    property color color: "#000000"

    // The picture's shape is at most this long a side; a longer side stretches its middle.
    readonly property int core: 2 * (blur + Math.ceil(cornerRadius)) + 1
    readonly property int shapeWidth: Math.min(Math.round(target.width), core)
    readonly property int shapeHeight: Math.min(Math.round(target.height), core)

    anchors.fill: target
    anchors.margins: -blur
    border.left: target.width > core ? blur + (core - 1) / 2 : 0
    border.right: border.left
    border.top: target.height > core ? blur + (core - 1) / 2 : 0
    border.bottom: border.top
    source: shapeWidth > 0 && shapeHeight > 0
            ? "image://pictures/shadow/" + blur + "/" + cornerRadius + "/" + shapeWidth + "x" + shapeHeight
              + "/" + String(color).slice(1)
            : ""
}
