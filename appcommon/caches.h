#pragma once
// Qt's and Mesa's caches of compiled code for the desktop programs. Both run what they find:
// Qt Quick's compiled QML (".qmlc", ".jsc") is byte code that Qt runs without asking who wrote
// the file, and Mesa's shader cache holds compiled shaders (llvmpipe's are machine code). So
// each lies in a folder of the suite's cache folder made and checked by paths::makeSoundFolder
// ("<cache>/qmlcache"; "<cache>/mesa", in which Mesa makes its own folders), and holds only
// regular files of the user's with one name and folders of the user's: anything else is removed
// before Qt or Mesa may read it, and everything when a walk had to narrow a folder on the way
// (another user could reach it before). Where a folder is refused (no home, a step another
// user's or open to others) or cannot be cleared, that cache is off, and the log says why.
// Qt's own cache of linked shader programs takes no folder of ours (it goes to the user's
// cache folder): it is off.
//
// The variables (QML_DISK_CACHE_PATH or QML_DISABLE_DISK_CACHE, MESA_SHADER_CACHE_DIR or
// MESA_SHADER_CACHE_DISABLE) are set for this process alone (Common::setOwnVariable): the
// programs it starts get the environment as the user gave it. A cache the user pointed
// elsewhere or switched off (a variable of its kind set) is left as the user set it.
class Caches {
public:
    // Before the Qt application object is made (Mesa may read its variables then) and
    // before other threads read the environment.
    static void prepare();
    // Removes from the folder held open (`folder`, an O_PATH descriptor will do) what a cache
    // may not hold, everything when `all`: each entry that is neither a regular file of the
    // user's with one name nor a folder of the user's (whose entries are judged alike, to
    // kMaxDepth folders down). Nothing is followed. True when nothing it should remove is left
    // (false too for a folder nested deeper: the cache is then off); `removed` counts what went.
    static constexpr int kMaxDepth = 8;
    static bool clean(int folder, bool all, int* removed = nullptr);
};
