#pragma once
// The certificate's details as the manager shows them: the certificate's fields
// (kelvanor::security::certificateForm: Polish labels with their translations) in the
// suite's pop-up, themed as every pop-up of the current theme, and laid out to fit
// inside the manager's window, on which it is centred (and so inside its screen). The
// pop-up closes with its close button, its "Zamknij" button or Escape, and deletes
// itself then. Its scroll bars are those of the manager's pages (ScrollBarCustom.qml) in
// the colours of the window's theme. GUI thread only.
#include <QByteArray>
#include <QRect>

class Popup;
class QObject;
class QQmlEngine;

namespace CertPanel {

// False, nothing shown, when der is not one certificate. window: the manager window's
// geometry (empty: the primary screen's). colours: the window theme's colour set (the
// QML Theme.get), read for its scroll bar roles when the pop-up is made; null leaves the
// widget style's own scroll bars. out: the pop-up shown (tests).
bool show(const QByteArray& der, const QRect& window, const QObject* colours, Popup** out = nullptr);

// The colour set of the engine's Theme singleton (module Style 1.0) as loaded now; null
// without an engine or a theme.
const QObject* themeColours(QQmlEngine* engine);

}  // namespace CertPanel
