#pragma once
// The manager's QML interface as start-up, the tests and the screenshot renderer
// load it: the QML types (Backend, the Theme singleton, AnimatedSvg), the context
// properties the root document reads, and the compiled QML resources.
#include <QString>
#include <QUrl>

class QQmlApplicationEngine;
class BorderLessHelper;

namespace ManagerUi {

// The QML directory of the program's resources.
QString qmlDir();
// Makes the compiled QML, pictures and translations available (once per process).
void initResources();
// Registers the types (once per process) and makes the resources available.
void registerTypes(const QString& dir = qmlDir());
// Registers the helper items alone (AnimatedSvg, BlurredView), for a process with a Backend of its own.
void registerHelpers();
// Sets "borderLessHelper", "startView" and "currentTheme" on the engine's root context and
// gives the engine the pictures the QML asks for (pictures.h).
void setContext(QQmlApplicationEngine& engine, const QString& startView, const QString& theme);
// The one helper object of the process.
BorderLessHelper* borderLessHelper();

}  // namespace ManagerUi
