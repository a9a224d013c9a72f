#include "ctk/slots.h"

namespace kelvanor {
namespace ctk {
namespace {
std::mutex g_mutex;
std::shared_ptr<SlotManager> g_manager;
}  // namespace

std::shared_ptr<SlotManager> defaultManager()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_manager) g_manager = makePcscManager();
    return g_manager;
}

void setDefaultManager(std::shared_ptr<SlotManager> manager)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_manager = std::move(manager);
}

}  // namespace ctk
}  // namespace kelvanor
