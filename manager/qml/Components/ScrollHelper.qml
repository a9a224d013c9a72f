import QtQuick 2.15

// Plain wheel scrolling for the Flickable inside it: no flicking; a wheel notch
// scrolls 120 pixels, a trackpad gesture by its pixel delta.
MouseArea {
    id: helper
    property Flickable flickable: null
    acceptedButtons: Qt.NoButton

    onFlickableChanged: setUp()
    onEnabledChanged: setUp()
    Component.onCompleted: setUp()

    function setUp() {
        if (!flickable || !enabled)
            return
        flickable.interactive = false
        flickable.maximumFlickVelocity = 100000
        flickable.boundsBehavior = Flickable.StopAtBounds
    }

    // The scroll step of one wheel event, in pixels (positive scrolls up).
    function wheelStep(angleY, pixelY) {
        if (angleY !== 0) {
            var ticks = (angleY / 8) / 15
            var step = ticks * 20 * 20
            return Math.abs(step) >= 120 ? angleY : step
        }
        return pixelY
    }

    // The content position after a step, kept within the content's extents.
    function targetY(step) {
        var f = flickable
        var top = f.originY + f.topMargin + (f.headerItem ? f.headerItem.height : 0)
        var bottom = f.contentHeight + f.bottomMargin + f.originY - f.height
        return Math.max(top, Math.min(f.contentY - step, bottom))
    }

    onWheel: {
        if (!flickable || !enabled) {
            wheel.accepted = false
            return
        }
        var f = flickable
        if (f.contentHeight < f.height || (wheel.pixelDelta.y === 0 && wheel.angleDelta.y === 0
                                             && wheel.pixelDelta.x === 0 && wheel.angleDelta.x === 0))
            return
        var step = wheelStep(wheel.angleDelta.y, wheel.pixelDelta.y)
        if (step === 0)
            return
        var y = targetY(step)
        f.flick(0, 0)
        f.contentY = y
    }
}
