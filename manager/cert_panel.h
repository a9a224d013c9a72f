#pragma once
// The certificate's details as the manager shows them: the certificate's fields
// (kelvanor::security::certificateForm: Polish labels with their translations) in the
// suite's pop-up, themed as every pop-up of the current theme, and laid out to fit
// inside the manager's window, on which it is centred (and so inside its screen). The
// pop-up closes with its close button, its "Zamknij" button or Escape, and deletes
// itself then. GUI thread only.
#include <QByteArray>
#include <QRect>

class Popup;

namespace CertPanel {

// False, nothing shown, when der is not one certificate. window: the manager window's
// geometry (empty: the primary screen's). out: the pop-up shown (tests).
bool show(const QByteArray& der, const QRect& window, Popup** out = nullptr);

}  // namespace CertPanel
