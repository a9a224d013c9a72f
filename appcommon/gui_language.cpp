/*
 * Resolves a language code from the stored setting or the system locale and swaps the
 * application's translators to match it. language() passes the setting through requested() and
 * choose(); apply() takes the resulting code, drops what one process-wide list holds and fills it
 * again from the resources. The text after a file name's last underscore ties the file to its
 * language, both when languages are listed and when one is loaded.
 */
#include "gui_language.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>

#include <memory>
#include <vector>

#include "settings.h"

namespace {

const char kDir[] = ":/i18n/";

std::vector<std::unique_ptr<QTranslator>>& installed()
{
    // The list owns the translators, because installTranslator() takes no ownership and each must
    // stay alive while it is installed.
    static std::vector<std::unique_ptr<QTranslator>> translators;
    return translators;
}

QStringList filesOf(const QString& language)
{
    return QDir(kDir).entryList({"*_" + language + ".qm"}, QDir::Files, QDir::Name);
}

}  // namespace

QStringList GuiLanguage::available()
{
    QStringList out{QString::fromLatin1(kDefault)};
    for (const QString& file : QDir(kDir).entryList({"*_*.qm"}, QDir::Files, QDir::Name)) {
        // For "part_en.qm" the text after the last underscore is "en.qm", and chopping three
        // characters leaves "en"; earlier underscores in the name do no harm.
        const QString code = file.mid(file.lastIndexOf('_') + 1).chopped(3);
        if (!out.contains(code)) out << code;
    }
    return out;
}

QString GuiLanguage::code(const QString& tag)
{
    // "en", "en-GB", "en_US.UTF-8": the language part, lower case.
    QString language = tag.trimmed();
    const int end = language.indexOf(QRegularExpression("[-_.@]"));
    if (end >= 0) language.truncate(end);
    return language.toLower();
}

QString GuiLanguage::requested(const QString& setting, const QString& systemLocale)
{
    const QString value = code(setting);
    // None stored: the one the manager chooses on its first start, the system's.
    return value.isEmpty() ? code(systemLocale) : value;
}

QString GuiLanguage::choose(const QString& setting, const QStringList& translated, const QString& systemLocale)
{
    const QString value = requested(setting, systemLocale);
    return !value.isEmpty() && translated.contains(value) ? value : QString::fromLatin1(kDefault);
}

QString GuiLanguage::language(Settings* settings)
{
    const QString setting = settings != nullptr ? settings->value("language").toString() : QString();
    const QString chosen = choose(setting, available());
    // Worked out again only for the log, since choose() falls back to the default silently.
    const QString value = requested(setting);
    if (!value.isEmpty() && value != chosen)
        qDebug() << "language" << value << "has no translations, using" << kDefault;
    return chosen;
}

QStringList GuiLanguage::apply(const QString& language)
{
    // Unregistered first, while the pointers are still valid; clear() then deletes the objects.
    for (auto& translator : installed()) QCoreApplication::removeTranslator(translator.get());
    installed().clear();
    QStringList loaded;
    for (const QString& file : filesOf(language)) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(kDir + file)) {
            qDebug() << "translation not loaded:" << file;
            continue;
        }
        // Qt asks the most recently installed translator first, so a text present in two files
        // comes from the one later in name order.
        QCoreApplication::installTranslator(translator.get());
        installed().push_back(std::move(translator));
        loaded << file;
    }
    qDebug() << "language" << language << "translations:" << loaded.join(", ");
    return loaded;
}

QStringList GuiLanguage::applySetting()
{
    return apply(language(Settings::instance()));
}

QString GuiLanguage::storedSetting()
{
    return Settings::storedValue(QStringLiteral("language")).toString();
}
