// The in-process claim on a reader object. The factory keeps one reader object
// per reader name for the whole process, so two controllers (two Drivers of one
// reader) share one card connection and one card transaction: the reader's own
// lock cannot keep their commands apart. The claim does: from the outermost
// lockReader to the unlock that ends the transaction, one controller at a time
// works with the reader, and MSE SET and PSO, or a verified PIN and its use, stay
// together.
#include <condition_variable>
#include <map>
#include <mutex>

#include "Controller/controller.h"

namespace {

struct Claims {
    std::mutex mutex;
    std::condition_variable released;
    std::map<const MW_Reader*, const MW_Controller*> owner;
};

Claims& claims()
{
    static Claims c;
    return c;
}

}  // namespace

void MW_Controller::claimReader()
{
    if (!reader || readerClaimed) return;
    Claims& c = claims();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.released.wait(lock, [&] {
        auto it = c.owner.find(reader);
        return it == c.owner.end() || it->second == this;
    });
    c.owner[reader] = this;
    readerClaimed = true;
}

void MW_Controller::releaseReader()
{
    if (!readerClaimed) return;
    Claims& c = claims();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto it = c.owner.begin(); it != c.owner.end();) {
            if (it->second == this)
                it = c.owner.erase(it);
            else
                ++it;
        }
        readerClaimed = false;
    }
    c.released.notify_all();
}
