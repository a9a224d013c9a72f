/*
 * Runs a store and its bus channel on a private thread, whose event loop serves them. Constructor
 * and destructor make and delete both there, through blocking calls on an anchor object. The item
 * calls skip that hop and reach the store on the caller's own thread.
 */
#include "store_host.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app_messages.h"
#include "ipc_objc.h"
#include "store.h"

namespace {

void ensureApplication()
{
    if (QCoreApplication::instance() != nullptr) return;
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "store-host";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

}  // namespace

StoreHost::StoreHost() : thread_(new QThread)
{
    ensureApplication();
    anchor_ = new QObject;
    anchor_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, anchor_, &QObject::deleteLater);
    thread_->start();
    // Blocks until the lambda has run, so ready_ and both pointers are set when the constructor
    // returns.
    QMetaObject::invokeMethod(
        anchor_,
        [this] {
            channel_ = new CacheIpc;
            channel_->setName(QByteArray(appmsg::kChannelCache));
            channel_->setSealedOnly(true);
            store_ = new Store;
            QObject::connect(channel_, &IpcBase::received, store_, &Store::received);
            QObject::connect(store_, &Store::send, channel_, &IpcObjc::send);
            ready_ = channel_->start();
        },
        Qt::BlockingQueuedConnection);
}

StoreHost::~StoreHost()
{
    QMetaObject::invokeMethod(
        anchor_,
        [this] {
            // The channel goes first, while the store its signals reach still exists.
            delete channel_;
            delete store_;
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

void StoreHost::put(const std::string& reader, const std::string& item, const std::string& value)
{
    store_->set(q(reader), q(item), QByteArray::fromStdString(value));
}

bool StoreHost::has(const std::string& reader, const std::string& item)
{
    return store_->contains(q(reader), q(item));
}

std::string StoreHost::value(const std::string& reader, const std::string& item)
{
    QByteArray v;
    // A stored empty value reads the same as an absent one; has() tells them apart.
    return store_->get(q(reader), q(item), v) ? v.toStdString() : std::string();
}

size_t StoreHost::entries()
{
    return store_->size();
}
