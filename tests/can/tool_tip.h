#pragma once
// The tool tip a widget of the CAN window shows when the pointer rests on it: the help event
// Qt sends then (at the widget's left, half way down), and the tool tip's own window once it
// is shown (null when none is).
#include <QApplication>
#include <QHelpEvent>
#include <QWidget>

namespace cantest {

inline QWidget* showToolTip(QWidget* widget)
{
    const QPoint at(10, widget->height() / 2);
    QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &help);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "qtooltip_label" && w->isVisible()) return w;
    return nullptr;
}

}  // namespace cantest
