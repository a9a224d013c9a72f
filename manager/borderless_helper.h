#pragma once
// BorderLessHelper: the flag the system information panel switches off while the
// save dialog is open (context property "borderLessHelper"). On this platform
// nothing acts on it: the window keeps its behaviour whatever the flag says.
// Made once by start-up, without a parent, for the life of the process.
#include <QAbstractNativeEventFilter>
#include <QObject>

class BorderLessHelper : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)

public:
    using QObject::QObject;
    Q_INVOKABLE bool isEnabled() const { return enabled; }
    Q_INVOKABLE void setEnabled(bool on)
    {
        if (on == enabled) return;
        enabled = on;
        emit enabledChanged();
    }
    bool nativeEventFilter(const QByteArray&, void*, long*) override { return false; }

signals:
    void enabledChanged();

private:
    bool enabled = true;
};
