import QtQuick 2.15
import QtTest 1.15
import QtAnimatedSvg 1.0

// The animated picture asks for frames only while it runs and is on the screen: hidden
// itself or by an item above it, frozen, or a still picture, its frame timer stops;
// shown again, it ticks again.
Item {
    id: top
    width: 300
    height: 300

    Item {
        id: page
        anchors.fill: parent
        AnimatedSvg {
            id: picture
            width: 100
            height: 100
            source: "qrc:/qml/assets/loader_light.svg"
        }
    }

    TestCase {
        name: "AnimatedSvgClock"
        when: windowShown

        function test_ticksOnlyWhileShownAndRunning_data() {
            return [
                {tag: "hidden itself", hide: function() { picture.visible = false }, show: function() { picture.visible = true }},
                {tag: "its page hidden", hide: function() { page.visible = false }, show: function() { page.visible = true }},
                {tag: "frozen", hide: function() { picture.stop() }, show: function() { picture.start() }},
            ]
        }
        function test_ticksOnlyWhileShownAndRunning(data) {
            verify(picture.running)
            verify(picture.ticking, "shown and running")
            data.hide()
            verify(!picture.ticking, data.tag)
            data.show()
            verify(picture.ticking, "shown again")
        }
        function test_stillPictureNeverTicks() {
            picture.source = "qrc:/qml/assets/error.svg"
            verify(!picture.ticking)
            picture.source = "qrc:/qml/assets/loader_light.svg"
            verify(picture.ticking)
        }
    }
}
