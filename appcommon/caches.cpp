/*
 * Clears cache folders and points Qt and Mesa at them through environment variables.
 * Caches::prepare picks the caches the user has not set up, and prepareCache makes each folder,
 * has it cleaned and then sets either its path variable or its off variable. The cleaning works on
 * open folder descriptors: cleanFolder judges the entries of one folder, hands those that must go
 * to removeEntry, and the two call each other down the tree, sharing one depth limit and one count
 * of removals.
 */
#include "caches.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common.h"
#include "paths/paths.h"

namespace {

// The names in a folder held open ("." and ".." left out); false when it cannot be read.
bool entries(int folder, std::vector<std::string>& names)
{
    // Opening "." anew gives a descriptor that can be read even when `folder` is an O_PATH one,
    // and closing it leaves the caller's descriptor open.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // From here the stream owns fd and closedir closes it; only when fdopendir fails must it be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    // The names are collected before the caller deletes anything, so removals cannot disturb the
    // reading of the folder.
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return true;
}

bool cleanFolder(int folder, bool all, int depth, int& removed);

// The entry `name` of the folder removed, a folder with all it holds.
bool removeEntry(int folder, const std::string& name, const struct stat& st, int depth, int& removed)
{
    if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes this fail if the name has become a symbolic link since it was examined,
        // so the walk stays inside the cache.
        const int sub = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return errno == ENOENT;
        // `all` is true here, so the contents go whoever owns them. A folder met at depth 8 is not
        // entered, even when empty, and counts as not removed.
        const bool emptied = depth < Caches::kMaxDepth && cleanFolder(sub, true, depth + 1, removed);
        ::close(sub);
        if (!emptied) return false;
    }
    // Without AT_REMOVEDIR a folder cannot be unlinked, and with it nothing else can. An entry
    // already gone (ENOENT) is as good as removed.
    if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return errno == ENOENT;
    // A folder adds one for itself besides its contents: one holding three files counts four.
    ++removed;
    return true;
}

bool cleanFolder(int folder, bool all, int depth, int& removed)
{
    std::vector<std::string> names;
    if (!entries(folder, names)) return false;
    bool clean = true;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            clean = clean && errno == ENOENT;
            continue;
        }
        // Ownership is compared with the effective user, the one the process acts as on files.
        const bool users = st.st_uid == ::geteuid();
        const bool isFolder = S_ISDIR(st.st_mode) && depth < Caches::kMaxDepth;
        if (!all && users && isFolder) {
            const int sub = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            clean = clean && sub >= 0 && cleanFolder(sub, false, depth + 1, removed);
            if (sub >= 0) ::close(sub);
            continue;
        }
        // A second hard link would let the file be changed through a name outside this folder, so
        // only a link count of 1 is kept.
        if (!all && users && S_ISREG(st.st_mode) && st.st_nlink == 1) continue;
        // removeEntry stands before `clean` in the condition so that it runs even after an earlier
        // failure.
        clean = removeEntry(folder, name, st, depth, removed) && clean;
    }
    return clean;
}

// One cache of the two.
struct Cache {
    const char* what;          // for the log
    const char* folder;        // in the suite's cache folder
    const char* pathVariable;  // names the folder
    // With it the variables read "<cache>/qmlcache/" for the QML cache and "<cache>/mesa" for
    // Mesa's.
    QByteArray pathSuffix;     // after the folder's path in pathVariable
    const char* offVariable;   // switches the cache off
    const char* offValue;
    std::vector<const char*> usersOwn;  // any of them set: left to the user
};

// The values the program was started with are asked for, so a variable that prepareCache set
// itself does not count as the user's. One set to an empty value counts as not set.
bool leftToTheUser(const Cache& c)
{
    for (const char* variable : c.usersOwn)
        if (!Common::givenVariable(variable).isEmpty()) return true;
    return false;
}

// The cache's folder made and cleared and its path variable set, or the cache switched off.
void prepareCache(const Cache& c, const std::string& cache, bool cacheNarrowed)
{
    // The reason for switching the cache off; while it stays empty the cache is usable.
    QString off;
    if (cache.empty()) {
        off = QStringLiteral("there is no home folder");
    } else {
        kelvanor::paths::Refusal why;
        const std::string path = cache + "/" + c.folder;
        const int fd = kelvanor::paths::makeSoundFolder(path, &why);
        int removed = 0;
        if (fd < 0) {
            off = QString::fromStdString(kelvanor::paths::describe(why));
        } else if (!Caches::clean(fd, cacheNarrowed || why.narrowed, &removed)) {
            off = QString::fromStdString(path) + " holds what cannot be removed";
        }
        if (fd >= 0) ::close(fd);
        if (removed > 0) qDebug().noquote() << QString("%1 cache: %2 entries removed").arg(c.what).arg(removed);
        if (off.isEmpty()) {
            // A null value puts the variable back as it was given, which undoes an "off" left by
            // an earlier call.
            Common::setOwnVariable(c.offVariable, QByteArray());
            Common::setOwnVariable(c.pathVariable, QFile::encodeName(QString::fromStdString(path)) + c.pathSuffix);
            return;
        }
    }
    qWarning().noquote() << QString("%1 cache is off: %2").arg(c.what, off);
    Common::setOwnVariable(c.pathVariable, QByteArray());
    Common::setOwnVariable(c.offVariable, c.offValue);
}

}  // namespace

bool Caches::clean(int folder, bool all, int* removed)
{
    int count = 0;
    const bool done = cleanFolder(folder, all, 0, count);
    if (removed != nullptr) *removed = count;
    return done;
}

void Caches::prepare()
{
    // Set before the early return below, so it holds even when the user manages both caches.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    const Cache caches[] = {
        {"the compiled QML", "qmlcache", "QML_DISK_CACHE_PATH", "/", "QML_DISABLE_DISK_CACHE", "1",
         {"QML_DISK_CACHE_PATH", "QML_DISABLE_DISK_CACHE"}},
        {"Mesa's shader", "mesa", "MESA_SHADER_CACHE_DIR", "", "MESA_SHADER_CACHE_DISABLE", "true",
         {"MESA_SHADER_CACHE_DIR", "MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DIR", "MESA_GLSL_CACHE_DISABLE"}},
    };
    // The pointers refer to the local array above and are used only within this call.
    std::vector<const Cache*> ours;
    for (const Cache& c : caches)
        if (!leftToTheUser(c)) ours.push_back(&c);
    if (ours.empty()) return;
    // The suite's cache folder walked first: a folder narrowed there leaves each cache in it
    // open to what was put in it before.
    const std::string cache = kelvanor::paths::cacheDir();
    bool narrowed = false;
    if (!cache.empty()) {
        kelvanor::paths::Refusal why;
        const int fd = kelvanor::paths::makeSoundFolder(cache, &why);
        // Only the verdict on narrowing is wanted here; prepareCache opens its own folder and
        // reports a refusal itself.
        if (fd >= 0) ::close(fd);
        narrowed = why.narrowed;
    }
    for (const Cache* c : ours) prepareCache(*c, cache, narrowed);
}
