#pragma once
// Window: the tray monitor's tray window. It has no visible window of its own; it
// hosts the card-state store behind the cache channel and, as the monitor grows,
// the tray icon, its menu and balloons. Its destruction is the monitor's shut-down.
#include <QObject>

#include <memory>

#include "ipc_objc.h"
#include "store.h"

class Window : public QObject {
    Q_OBJECT
public:
    explicit Window(QObject* parent = nullptr);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Store& store() { return cardStore; }
    // True once the cache channel's end is served by this process.
    bool isServing() const { return serving; }

signals:
    void startCacheChannel();

private slots:
    void onStartCacheChannel();

private:
    CacheIpc cacheChannel;
    Store cardStore;
    bool serving = false;
};
