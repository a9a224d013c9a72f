// File system of the virtual card.
#include "vcard.h"

#include <cstdio>
#include <stdexcept>

namespace vcard {

// Builds, searches and edits the in-memory file tree of a card, and supplies two access rules.
// Parents own their children through the child list, while a raw back pointer leads upwards; the
// constructor sets up the root, 3F00. Adding by path runs parsePath and parentFor to reach the
// parent, then create, which holds the checks on identifiers and DF names. A lookup that finds
// nothing returns null, but a malformed path throws std::invalid_argument.
AccessRule never()
{
    return [](const VirtualCard&) { return false; };
}

AccessRule requireFlag(std::string flag)
{
    return [flag = std::move(flag)](const VirtualCard& card) { return card.hasFlag(flag); };
}

File* File::child(uint16_t id) const
{
    for (const auto& c : children_)
        if (c->fid == id) return c.get();
    return nullptr;
}

std::string File::path() const
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", fid);
    if (!parent_) return buf;
    return parent_->path() + "/" + buf;
}

FileSystem::FileSystem() : mf_(std::make_unique<File>())
{
    mf_->kind = File::Kind::DF;
    mf_->fid = 0x3F00;
}

static std::vector<uint16_t> parsePath(const std::string& path)
{
    std::vector<uint16_t> fids;
    size_t start = 0;
    // The <= lets an empty path, or the empty part after a trailing slash, reach the size check
    // instead of being skipped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        Bytes b = hex(part);
        if (b.size() != 2) throw std::invalid_argument("bad file path '" + path + "'");
        fids.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
        start = end + 1;
    }
    if (fids.empty() || fids[0] != 0x3F00) throw std::invalid_argument("file path must start at 3F00: '" + path + "'");
    return fids;
}

File* FileSystem::find(const std::string& path)
{
    std::vector<uint16_t> fids = parsePath(path);
    File* f = mf_.get();
    for (size_t i = 1; i < fids.size() && f; ++i) f = f->child(fids[i]);
    return f;
}

static File* findName(File* f, const Bytes& name)
{
    if (f->isDF() && !f->name.empty() && f->name == name) return f;
    for (const auto& c : f->children()) {
        if (File* r = findName(c.get(), name)) return r;
    }
    return nullptr;
}

File* FileSystem::findByName(const Bytes& dfName)
{
    return findName(mf_.get(), dfName);
}

File* FileSystem::create(File& parent, File::Kind kind, uint16_t fid, size_t size, const Bytes& dfName)
{
    // DFs and EFs under one parent share a single identifier space, so either kind blocks the
    // other.
    if (!parent.isDF() || fid == 0x3F00 || fid == 0xFFFF || parent.child(fid) || fid == parent.fid) return nullptr;
    // DF names must be unique in the whole tree, because findByName stops at its first match.
    if (kind == File::Kind::DF && !dfName.empty() && findByName(dfName)) return nullptr;
    auto f = std::make_unique<File>();
    f->kind = kind;
    f->fid = fid;
    f->parent_ = &parent;
    if (kind == File::Kind::DF)
        f->name = dfName;
    else
        f->data.assign(size, 0x00);
    // Taken before the move empties f; the address stays valid when the child list grows, since
    // only the owning pointers move.
    File* raw = f.get();
    parent.children_.push_back(std::move(f));
    return raw;
}

void FileSystem::remove(File& file)
{
    File* parent = file.parent_;
    if (!parent) return;
    auto& kids = parent->children_;
    for (auto it = kids.begin(); it != kids.end(); ++it) {
        if (it->get() == &file) {
            // Destroys the file and everything below it, so the caller's reference dangles from
            // here on and the loop must not go on.
            kids.erase(it);
            return;
        }
    }
}

static File& parentFor(FileSystem& fs, const std::string& path, uint16_t& fid)
{
    std::vector<uint16_t> fids = parsePath(path);
    if (fids.size() < 2) throw std::invalid_argument("cannot create the MF: '" + path + "'");
    fid = fids.back();
    File* p = &fs.mf();
    // Skips the MF and the last identifier: for 3F00/DF01/0001 only DF01 is looked up.
    for (size_t i = 1; i + 1 < fids.size(); ++i) {
        p = p->child(fids[i]);
        if (!p) throw std::invalid_argument("missing parent for '" + path + "'");
    }
    if (!p->isDF()) throw std::invalid_argument("parent is not a DF: '" + path + "'");
    return *p;
}

File& FileSystem::addDF(const std::string& path, const Bytes& dfName)
{
    uint16_t fid;
    File& parent = parentFor(*this, path, fid);
    File* f = create(parent, File::Kind::DF, fid, 0, dfName);
    if (!f) throw std::invalid_argument("file or DF name exists: '" + path + "'");
    return *f;
}

File& FileSystem::addEF(const std::string& path, const Bytes& contents, size_t size, uint8_t sfi)
{
    uint16_t fid;
    File& parent = parentFor(*this, path, fid);
    File* f = create(parent, File::Kind::EF, fid, 0);
    if (!f) throw std::invalid_argument("file exists: '" + path + "'");
    f->data = contents;
    // The size is a minimum: 3 bytes with size 8 gain five zero bytes, while longer contents are
    // kept whole.
    if (f->data.size() < size) f->data.resize(size, 0x00);
    f->sfi = sfi;
    return *f;
}

}  // namespace vcard
