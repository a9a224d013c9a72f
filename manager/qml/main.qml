import QtQuick 2.15
import QtQuick.Window 2.15
import com.backend 1.0
import Style 1.0

// The manager's window; its pages come with the QML interface.
Window {
    id: root
    width: 900
    height: 697
    visible: true
    color: Theme.background
    title: backend.appName()

    Backend {
        id: backend
        onShowWnd: {
            root.show()
            root.raise()
            root.requestActivate()
        }
    }
}
