#pragma once
#include <memory>
// The manager's window on scripted cards: a Backend whose card objects come from a
// table of made-up cards (one per model, with certificates of chosen validity and,
// for the identity card, the ICAO fixtures), the QML types registered around it,
// and a report of readers as the monitor sends it. The QML tests, the window test
// and the screenshot renderer share it.
#include <QObject>
#include <QString>
#include <QStringList>

#include "backend.h"

class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;
class QWidget;

namespace uirig {

// The readers every scripted run knows: "<model> reader" for the maker's four
// models and the identity card ("TRAVIK reader"); a fifth kind of own card that is
// not activated yet is "KELVANOR_TOVU new reader".
QString readersValue(const QStringList& models);

// A Backend on the scripted cards (registered as QML type Backend in the tests).
class ScriptedBackend : public Backend {
    Q_OBJECT
public:
    explicit ScriptedBackend(QObject* parent = nullptr);
    ~ScriptedBackend() override;
    // From now on the settings in a store of their own that keeps them in memory only, as
    // a program with no home has them.
    void keepSettingsInMemory();

private:
    std::unique_ptr<Settings> memory;
};

// Invokable from QML as "uiRig": the monitor's reader report to the window's Backend.
class Rig : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void report(QObject* backend, const QString& value);
    Q_INVOKABLE QString readers(const QStringList& models) { return readersValue(models); }
    Q_INVOKABLE QString fixtures() const;
};

// The App of the manager over a fresh private root, the resources, the types with
// the scripted Backend, the English translation when english; once per process.
void init(bool english = false);
// The engine's context: "uiRig" and the start-up properties.
void setContext(QQmlApplicationEngine& engine, const QString& theme = "light");
// The same for an engine without the start-up properties' helper object (QML tests).
void setTestContext(QQmlEngine& engine);
// The manager's window with its real Backend, as the program opens it (the App made
// first, mgrtest::initManagerApp), its QML warnings collected; null when it does not show.
QQuickWindow* openManager(QQmlApplicationEngine& engine, Backend** backend);
// The window as drawn now, saved as <name>.png in the tests' screenshot folder.
void shot(QQuickWindow* w, const QString& name);
void shot(QWidget* w, const QString& name);

}  // namespace uirig
