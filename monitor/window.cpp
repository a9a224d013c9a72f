#include "window.h"

#include <QDebug>

#include "app_messages.h"

Window::Window(QObject* parent) : QObject(parent)
{
    cacheChannel.setName(QByteArray(appmsg::kChannelCache));
    cacheChannel.setSealedOnly(true);
    connect(&cacheChannel, &IpcBase::received, &cardStore, &Store::received);
    connect(&cardStore, &Store::send, &cacheChannel, &IpcObjc::send);
    // The channel's end starts from the event loop, so the store is served on the GUI
    // thread once the monitor runs.
    connect(this, &Window::startCacheChannel, this, &Window::onStartCacheChannel, Qt::QueuedConnection);
    emit startCacheChannel();
}

Window::~Window() = default;

void Window::onStartCacheChannel()
{
    serving = cacheChannel.start();
    if (!serving) qWarning() << "cache channel not started: no session bus, or its name is taken";
}
