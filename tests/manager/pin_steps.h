#pragma once
// The PIN steps the manager's window tests share: the change form filled and sent as
// a user does, and pkcs11-tool with the built module in a process of its own to check
// what the card took.
#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <string>

#include "testkit.h"
#include "window_driver.h"

namespace pinsteps {

// pkcs11-tool with the built module (the sanitized one takes its runtime from the preload).
inline int pkcs11Tool(const std::string& args, std::string& out)
{
    std::string env;
    if (const char* preload = std::getenv("KELVANOR_PRELOAD"); preload && *preload)
        env = std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 ";
    return testkit::run(env + "pkcs11-tool --module " KELVANOR_PKCS11_MODULE " " + args + " 2>&1", &out);
}

// The slot id of the token whose label names the container ("(PIN Auth) #...").
inline std::string slotOf(const std::string& label)
{
    std::string out;
    if (pkcs11Tool("-L", out) != 0) return "";
    const size_t at = out.find("(" + label + ") #");
    if (at == std::string::npos) return "";
    const size_t slot = out.rfind("Slot ", at);
    const size_t open = out.find("(0x", slot);
    return out.substr(open + 1, out.find(')', open) - open - 1);
}

// Whether another process logs in to that slot with pin.
inline bool logsIn(const std::string& slot, const std::string& pin, std::string& out)
{
    return pkcs11Tool("--slot " + slot + " --login --pin " + pin + " -O", out) == 0;
}

// Whether another process is refused old and logs in to the container's token with good
// (which leaves the card's counter full); out holds what pkcs11-tool said last.
inline bool pinIsNow(const std::string& container, const std::string& good, const std::string& old, std::string& out)
{
    const std::string slot = slotOf(container);
    if (slot.empty()) {
        out = "no token for " + container;
        return false;
    }
    return !logsIn(slot, old, out) && logsIn(slot, good, out);
}

// From the home page: the reader's tile opens the card's page once its certificates are
// read; the container's PIN button opens its form.
inline bool openPinForm(QQuickWindow* w, const std::string& reader, const QString& page, const QString& container)
{
    QObject* stack = w->findChild<QObject*>("stackView");
    const auto settled = [&] { return uiwin::waitFor([&] { return !stack->property("busy").toBool(); }); };
    if (!settled() || !uiwin::click(w, QString::fromStdString("readerTile_" + reader))) return false;
    if (!uiwin::waitFor([&] { return uiwin::currentPage(w) == page; }, 60000)) return false;
    if (!uiwin::waitFor([&] { return uiwin::item(w, "pinButton_" + container) != nullptr; }) || !settled())
        return false;
    QQuickItem* button = uiwin::item(w, "pinButton_" + container);
    return uiwin::click(w, button->findChild<QQuickItem*>("pinLink"));
}

// The open form's fields (the first is clicked into, Tab goes to the next) and its
// accept button.
inline bool submitForm(QQuickWindow* w, const QStringList& values)
{
    if (!uiwin::waitFor([&] { return uiwin::item(w, "field1") != nullptr; })) return false;
    if (!uiwin::click(w, "pinInput")) return false;
    uiwin::typeFields(w, values);
    return uiwin::click(w, "acceptButton");
}

}  // namespace pinsteps
