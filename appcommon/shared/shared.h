#pragma once
// The resources the three desktop applications share, in the Qt resource system:
//   :/fonts/          the Poppins family (".ttf", loaded by App::initQApp) and its licence
//   :/icons/          trayicon-16x16.svg (template) and trayicon-animate.txt (its frames)
//   :/images/         popup-info.svg, warning.svg, popup-cert.svg, footer_short.svg
//   :/settings/       popup.ini (pop-up look)
//   :/themes/<theme>/ styles-popup.css, close.svg, loader.svg, checkbox-checked.svg for
//                     "light", "dark" and "hc"
//   :/i18n/           the kit's translations (uikit_en.qm, uikit_pl.qm)
// Each application calls Shared::loadResources() once in main, before it loads fonts
// or shows a window; further calls change nothing.
namespace Shared {

void loadResources();

}  // namespace Shared
