pragma Singleton
import QtQuick 2.15

// The theme singleton: the current theme's name and its colour set. Every page reads
// its colours through Theme.get, so a change of theme re-colours all of them at once.
Item {
    id: theme
    property string name: ""
    readonly property alias get: colours.item
    readonly property var names: ["light", "highContrast", "dark"]

    signal setTheme(string theme)

    function load(themeName, addLog) {
        if (addLog === undefined)
            addLog = true
        if (names.indexOf(themeName) < 0)
            themeName = "light"
        if (addLog)
            console.log("load theme: " + themeName)
        colours.source = "./Themes/Theme_" + themeName + ".qml"
        name = themeName
        setTheme(themeName)
    }

    function change(themeName) {
        console.log("change theme to: " + themeName)
        load(themeName, false)
    }

    // A themed picture of the assets folder: "assets/<base><theme>.svg".
    function asset(base) {
        return "qrc:/qml/assets/" + base + name + ".svg"
    }
    // A round button's icon: the theme name with its first letter upper-cased.
    function icon(base, look) {
        return "qrc:/qml/assets/" + base + name.charAt(0).toUpperCase() + name.slice(1) + (look || "") + ".svg"
    }

    Loader {
        id: colours
    }

    Component.onCompleted: load(typeof currentTheme === "undefined" ? "" : currentTheme)
}
