/*
 * Reads BER-style tag-length-value data into trees of items, finds items by tag path, and builds
 * and writes such trees. deserialize() uses one of two parsers: parseFast() walks the bytes once
 * with a stack of open elements, while parseEx() recurses level by level. A constructed item of
 * definite length keeps its content twice, as bytes in value and as parsed children. Searches
 * follow the children. After a change by addChild() or modifyTag(), serializeData() renews value
 * from the children, and serialize() does the same before it writes.
 */
#include "asn1.h"

#include <algorithm>
#include <utility>

#include "Common/trace.h"

MW_TRACE_SOURCE("asn1", MW_ErrorDomain::Asn1);

namespace {

constexpr uint64_t kDetail = MW_LOG_ASN1 | MW_LOG_DETAIL;

// The "end" line of an operation without a result code.
void traceEnd(const char* fn, int line)
{
    MW_LoggerC::end1(fn, mwTraceSource_.name, line, MW_LOG_ASN1);
}

// A tag byte that the next byte continues.
bool continues(unsigned char b)
{
    // True for 5F, 7F, 9F, BF, DF and FF; 1F and 3F end a tag by themselves. So 5F 20 is one tag
    // of two bytes. The parsers and the path search share this rule, which keeps paths and stored
    // tags split alike.
    return (b & 0x1F) == 0x1F && b >= 0x5F;
}

void appendBytes(bytes& out, const bytes& in)
{
    out.insert(out.end(), in.begin(), in.end());
}

}  // namespace

MW_ASN1::item& MW_ASN1::item::operator=(const item& other)
{
    if (this == &other) return *this;
    item copy(other);
    return *this = std::move(copy);  // the old contents are wiped with copy
}

MW_ASN1::item& MW_ASN1::item::operator=(item&& other) noexcept
{
    if (this == &other) return *this;
    // The replaced contents go to other, which wipes them when it is destroyed.
    children.swap(other.children);
    std::swap(primitive, other.primitive);
    std::swap(index, other.index);
    std::swap(depth, other.depth);
    tag.swap(other.tag);
    value.swap(other.value);
    return *this;
}

MW_ASN1::item::~item()
{
    mwSecureWipe(value.data(), value.size());
    mwSecureWipe(tag.data(), tag.size());
}

// ---------------------------------------------------------------- parsing

int MW_ASN1::deserialize(std::vector<item>& items, bytes data, bool fast)
{
    MW_CALL(MW_LOG_ASN1);
    // A failed parse can leave the elements read before the fault in items, so the result code has
    // to be checked before they are used.
    items.clear();
    int rv;
    if (fast) {
        rv = parseFast(items, data);
    } else {
        size_t position = 0;
        rv = parseEx(items, data, position, static_cast<int64_t>(data.size()), 0);
    }
    mwWipe(data);
    MW_RETURN(MW_LOG_ASN1, rv);
}

// Works without recursion. A constructed element goes on the open stack with the number of content
// bytes still to come, and a new element belongs below whatever is open at that moment.
int MW_ASN1::parseFast(std::vector<item>& items, const bytes& data)
{
    const size_t size = data.size();
    std::vector<open_element> open;
    size_t pos = 0;
    while (pos < size) {
        // A 00 where a tag should start ends the parse with success, and nothing after it is read.
        // Zero padding and the end marker of an indefinite element both arrive here.
        if (data[pos] == 0x00) return 0;

        // Tag.
        const size_t tagStart = pos;
        while (pos < size && continues(data[pos])) ++pos;
        if (pos >= size) {
            MW_FAIL(MW_ASN1_ERROR_MALFORMED, "ASN1 is broken, len is to small | %i <= %i", static_cast<int>(size),
                    static_cast<int>(pos));
        }
        ++pos;  // the tag's last byte
        bytes tag(data.begin() + static_cast<long>(tagStart), data.begin() + static_cast<long>(pos));
        if (pos >= size) {
            MW_FAIL(MW_ASN1_ERROR_MALFORMED, "ASN1 is broken, len is to small | %i <= %i", static_cast<int>(size),
                    static_cast<int>(pos));
        }
        const bool constructed = (tag[0] & 0x20) != 0;

        // Length.
        const unsigned char lenByte = data[pos++];
        uint64_t length = 0;
        bool indefinite = false;
        if (lenByte == 0x80) {
            if (!constructed) {
                MW_FAIL(MW_ASN1_ERROR_MALFORMED, "ASN1 have infinite length data | NOT SUPPORTED");
            }
            MW_ERROR("ASN1 have infinite length data | NOT SUPPORTED");
            // Such an element has no byte count to run down, so it stays on the stack and later
            // elements go below it until the parse ends.
            indefinite = true;
        } else if (lenByte < 0x80) {
            length = lenByte;
        } else {
            // Long form: the low seven bits give the number of length bytes, so 82 01 2C is a
            // length of 300.
            size_t n = lenByte & 0x7F;
            if (size <= pos + n) {
                MW_FAIL(MW_ASN1_ERROR_MALFORMED, "ASN1 is broken, len is to small | %i <= %i", static_cast<int>(size),
                        static_cast<int>(pos + n));
            }
            size_t end = pos + n;
            while (pos < end && data[pos] == 0x00) ++pos;
            // Leading zeros are already skipped, so 83 00 01 2C counts as two digits. Eight are
            // the most that length can take without losing bits.
            if (end - pos > 8) {
                MW_FAIL(MW_ASN1_ERROR_MALFORMED, "ASN1 is broken, length is to big | %i > %i",
                        static_cast<int>(end - pos), 8);
            }
            for (; pos < end; ++pos) length = (length << 8) | data[pos];
        }
        const size_t left = size - pos;
        if (!indefinite && length > left) {
            MW_FAIL(MW_ASN1_ERROR_MALFORMED, "ASN1 is broken, length is to big | %i > %i", static_cast<int>(length),
                    static_cast<int>(left));
        }

        item node;
        node.tag = tag;
        node.primitive = !constructed;
        node.index = 0;
        if (!indefinite) {
            node.value.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + length));
        }

        // Bytes this element uses up in its parents.
        const size_t header = pos - tagStart;
        // A constructed element uses up only its header here, because its content arrives as
        // elements that are counted themselves. In 30 05 04 03 01 02 03 the outer element opens
        // with 5 bytes, and the inner one takes 2 + 3 and brings it to 0.
        const int64_t used = static_cast<int64_t>(constructed ? header : header + length);
        for (open_element& o : open) o.remaining -= used;

        // Has to come before the finished elements are popped: the last child brings its parent's
        // count to 0 and still belongs inside it.
        addToTree(items, open, std::move(node));

        while (!open.empty() && !open.back().indefinite && open.back().remaining == 0) open.pop_back();

        // An empty constructed element is not opened. It would still be on the stack when its next
        // sibling arrived, and that sibling would be placed inside it.
        if (constructed && (indefinite || length > 0)) {
            if (open.size() >= MAX_DEPTH) {
                MW_FAIL(MW_ASN1_ERROR_MALFORMED, "ASN1 is nested too deeply");
            }
            open.push_back(open_element{tag, static_cast<int64_t>(length), indefinite});
        }

        if (!constructed) pos += static_cast<size_t>(length);
    }
    return 0;
}

// Walks down from the roots along the open elements to find the place of the node. The items are
// looked up again each time; push_back() can move them, which would leave a stored pointer
// dangling.
void MW_ASN1::addToTree(std::vector<item>& items, const std::vector<open_element>& open, item&& node)
{
    std::vector<item>* level = &items;
    uint64_t depth = 0;
    for (const open_element& o : open) {
        item* parent = nullptr;
        // Searched from the back because siblings can share a tag, and the open element is the
        // latest of them.
        for (size_t i = level->size(); i > 0; --i) {
            if ((*level)[i - 1].tag == o.tag) {
                parent = &(*level)[i - 1];
                break;
            }
        }
        if (parent == nullptr) break;
        level = &parent->children;
        ++depth;
    }
    level->push_back(std::move(node));
    level->back().depth = depth;
}

int MW_ASN1::parseEx(std::vector<item>& items, const bytes& data, size_t& position, int64_t length, uint64_t depth)
{
    bool stopped = false;
    return parseLevel(items, data, position, length, depth, stopped);
}

int MW_ASN1::parseLevel(std::vector<item>& items, const bytes& data, size_t& position, int64_t length, uint64_t depth,
                        bool& stopped)
{
    // position is an index into the whole data and is shared by all levels, while remaining counts
    // down the bytes this level may still use. stopped tells the caller that a 00 byte ended the
    // parse, and each level passes it up.
    if (depth > MAX_DEPTH) {
        MW_FAIL(MW_ASN1_ERROR_ELEMENT, "ASN1 is nested too deeply");
    }
    int64_t remaining = length;
    uint64_t count = 0;
    while (remaining > 0) {
        if (position >= data.size()) {
            MW_FAIL(MW_ASN1_ERROR_ELEMENT, "Error in encoding | %i ", 128);
        }
        // Ends the whole parse with success, not only this level; position is left on the 00 byte.
        if (data[position] == 0x00) {
            stopped = true;
            return 0;
        }
        ++count;
        item node;
        const size_t start = position;
        object_kind kind = getObject(data, node, position);
        if (kind == OBJECT_FAILED) {
            MW_FAIL(MW_ASN1_ERROR_ELEMENT, "Error in encoding | %i ", 128);
        }
        remaining -= static_cast<int64_t>(position - start);
        node.index = count;
        node.depth = depth;
        if (kind == OBJECT_PRIMITIVE) {
            node.primitive = true;
            const int64_t content = static_cast<int64_t>(node.value.size());
            // getObject() compares the length with the whole data, this check with the enclosing
            // element. With 4 bytes left, a child 04 05 takes 2 for its header and its 5 content
            // bytes do not fit in the other 2. A header that overran the level makes remaining
            // negative and fails here as well.
            if (content > remaining) {
                MW_FAIL(MW_ASN1_ERROR_MALFORMED, "Length is to big | %i > %i", static_cast<int>(content),
                        static_cast<int>(remaining));
            }
            position += node.value.size();
            items.push_back(node);
            remaining -= content;
        } else if (kind == OBJECT_CONSTRUCTED) {
            const int64_t content = static_cast<int64_t>(node.value.size());
            if (content > remaining) {
                MW_FAIL(MW_ASN1_ERROR_MALFORMED, "Length is to big | %i > %i", static_cast<int>(content),
                        static_cast<int>(remaining));
            }
            const size_t contentStart = position;
            bool inner = false;
            int rv = parseLevel(node.children, data, position, content, depth + 1, inner);
            if (rv != 0) return rv;
            MW_INFO(kDetail, "Nonprimitive item");
            // Added before inner is looked at, so children read up to a 00 byte stay in the tree.
            items.push_back(node);
            remaining -= content;
            if (inner) {
                stopped = true;
                return 0;
            }
            position = contentStart + static_cast<size_t>(content);
        } else {
            // Indefinite form: the rest of this level, up to the first 00 byte.
            const size_t contentStart = position;
            bool inner = false;
            // With no length of its own, the element gets all that is left of this level as its
            // budget.
            int rv = parseLevel(node.children, data, position, remaining, depth + 1, inner);
            if (rv != 0) return rv;
            items.push_back(node);
            remaining -= static_cast<int64_t>(position - contentStart);
            if (inner) {
                stopped = true;
                return 0;
            }
        }
    }
    return 0;
}

namespace {

// The data holds a byte at the position (the first check of getObject and getLength).
bool positionInside(const bytes& data, size_t position)
{
    if (data.empty()) {
        MW_INFO(kDetail, "Object size is 0");
        return false;
    }
    if (position >= data.size()) {
        MW_ERROR("Offset is to big | %i < %i ", static_cast<int>(data.size()), static_cast<int>(position));
        return false;
    }
    return true;
}

}  // namespace

MW_ASN1::object_kind MW_ASN1::getObject(const bytes& data, item& node, size_t& position)
{
    const size_t size = data.size();
    if (!positionInside(data, position)) return OBJECT_FAILED;
    const size_t tagStart = position;
    size_t pos = position;
    while (pos < size && continues(data[pos])) ++pos;
    if (pos + 1 >= size) {
        // The data ends inside the tag, or no byte follows it.
        MW_ERROR("Object size is too small");
        return OBJECT_FAILED;
    }
    ++pos;
    // Appends to node.tag, so node has to come in with an empty tag, as the fresh item from
    // parseLevel() does.
    node.tag.insert(node.tag.end(), data.begin() + static_cast<long>(tagStart), data.begin() + static_cast<long>(pos));
    const bool constructed = (data[tagStart] & 0x20) != 0;
    uint64_t length = 0;
    bool indefinite = false;
    if (!getLength(data, pos, length, indefinite)) {
        MW_ERROR("Wrong object length");
        return OBJECT_FAILED;
    }
    if (indefinite && !constructed) {
        MW_ERROR("ASN1 have infinite length data | NOT SUPPORTED");
        return OBJECT_FAILED;
    }
    if (!indefinite && length > size - pos) {
        MW_ERROR("ASN1 have infinite length data | NOT SUPPORTED");
        return OBJECT_FAILED;
    }
    position = pos;
    if (indefinite) {
        MW_ERROR("ASN1 have infinite length data | NOT SUPPORTED");
        node.value.clear();
        return OBJECT_INDEFINITE;
    }
    MW_ERROR("Copy data to object struct");
    // Copied for a constructed element too: parseLevel() takes the content length from the size of
    // value.
    node.value.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + length));
    return constructed ? OBJECT_CONSTRUCTED : OBJECT_PRIMITIVE;
}

// length and indefinite are written only where the data calls for it, so the caller has to pass in
// 0 and false. On success position is just past the length field.
bool MW_ASN1::getLength(const bytes& data, size_t& position, uint64_t& length, bool& indefinite)
{
    const size_t size = data.size();
    if (!positionInside(data, position)) return false;
    const unsigned char b = data[position];
    if (b == 0x80) {
        indefinite = true;
        ++position;
        MW_ERROR("ASN1 have infinite length data | NOT SUPPORTED");
        return true;
    }
    if (b < 0x80) {
        length = b;
        ++position;
        return true;
    }
    size_t n = b & 0x7F;
    if (n >= size) {
        MW_ERROR("Object size is too small | %i < %i ", static_cast<int>(size), static_cast<int>(n + 1));
        return false;
    }
    ++position;
    size_t read = 0;
    while (read < n) {
        if (position >= size) {
            MW_ERROR("Offset is to big | %i < %i ", static_cast<int>(size), static_cast<int>(position));
            return false;
        }
        // Zero digits in front are passed over but still counted in read: 82 00 05 leaves one
        // digit to read and gives 5.
        if (data[position] != 0x00) break;
        MW_INFO(kDetail, "Erase 0x00 from length bytes");
        ++position;
        ++read;
    }
    if (read == n) return true;
    if (n - read > 8) {
        MW_ERROR("Length is to long | %i > %i ", static_cast<int>(n - read), 8);
        return false;
    }
    for (; read < n; ++read) {
        if (position >= size) {
            MW_ERROR("Offset is to big | %i < %i ", static_cast<int>(size), static_cast<int>(position));
            return false;
        }
        length = (length << 8) | data[position++];
    }
    return true;
}

// ---------------------------------------------------------------- searching

namespace {

// The length of the tag at path[at]; 0 when the path ends there or inside a tag.
size_t tagLengthAt(const std::vector<uint8_t>& path, size_t at)
{
    size_t i = at;
    while (i < path.size() && continues(path[i])) ++i;
    return i >= path.size() ? 0 : i + 1 - at;
}

}  // namespace

// Cuts the first tag off path and appends it to tag: 7F 49 81 leaves 81 in path. On false neither
// has changed.
bool MW_ASN1::getPrimitiveTag(bytes& path, bytes& tag)
{
    const size_t n = tagLengthAt(path, 0);
    if (n == 0) return false;  // empty, or the path ends inside a tag
    tag.insert(tag.end(), path.begin(), path.begin() + static_cast<long>(n));
    path.erase(path.begin(), path.begin() + static_cast<long>(n));
    return true;
}

namespace {

// The nodes the rest of the path from `at` reaches below and at node, in document order
// (the search walks the path in place: a document's lookups cost no copies of it).
template <typename Node, typename Out, typename Take>
void collectAt(Node& node, const std::vector<uint8_t>& path, size_t at, Out& out, bool firstOnly, Take take)
{
    // Stops the search after the first hit. The test is for exactly one entry, so out has to be
    // empty when the search starts.
    if (firstOnly && out.size() == 1) return;
    const size_t n = tagLengthAt(path, at);
    // The path begins with the tag of node itself, not with that of a child.
    if (n == 0 || node.tag.size() != n || !std::equal(node.tag.begin(), node.tag.end(), path.begin() + at)) return;
    if (at + n == path.size()) {
        out.push_back(take(node));
        return;
    }
    // Several children can carry the same tag: path 30 02 on a 30 with two 02 children takes both,
    // unless firstOnly is set.
    for (auto& child : node.children) {
        collectAt(child, path, at + n, out, firstOnly, take);
        if (firstOnly && out.size() == 1) return;
    }
}

}  // namespace

void MW_ASN1::getTag(const item& node, bytes path, std::vector<item>& out, bool firstOnly)
{
    collectAt(node, path, 0, out, firstOnly, [](const item& found) -> const item& { return found; });
}

// Hands out pointers into the tree itself. They hold only as long as no child list on the way to
// them is changed.
void MW_ASN1::getTag(item& node, bytes path, std::vector<item*>& out)
{
    collectAt(node, path, 0, out, false, [](item& found) { return &found; });
}

void MW_ASN1::getData(const std::vector<item>& items, const bytes& path, std::vector<item>& out)
{
    MW_CALL(MW_LOG_ASN1);
    std::vector<item> found;
    for (const item& tree : items) getTag(tree, path, found, false);
    // Replaces what out held. The hits are collected apart from it, so out may even be the list
    // that is searched.
    out.swap(found);
    traceEnd(__func__, __LINE__);
}

void MW_ASN1::getData(const std::vector<item>& items, const bytes& path, item& out)
{
    MW_CALL(MW_LOG_ASN1);
    std::vector<item> found;
    for (const item& tree : items) {
        getTag(tree, path, found, true);
        if (!found.empty()) break;
    }
    // No hit gives a default item, which the caller can tell by its empty tag.
    item result = found.empty() ? item() : found.front();
    out = result;
    traceEnd(__func__, __LINE__);
}

void MW_ASN1::getData(const item& node, const bytes& path, std::vector<item>& out)
{
    MW_CALL(MW_LOG_ASN1);
    std::vector<item> found;
    getTag(node, path, found, false);
    out.swap(found);
    traceEnd(__func__, __LINE__);
}

void MW_ASN1::getData(const item& node, const bytes& path, item& out)
{
    MW_CALL(MW_LOG_ASN1);
    std::vector<item> found;
    getTag(node, path, found, true);
    if (!found.empty()) {
        MW_INFO(MW_LOG_ASN1, "In ASN1 is more child with this tag");
    }
    item result = found.empty() ? item() : found.front();
    out = result;
    traceEnd(__func__, __LINE__);
}

// ---------------------------------------------------------------- building

int MW_ASN1::createTag(item& node, bytes tag, bytes value, bool primitive)
{
    MW_CALL(MW_LOG_ASN1);
    if (tag.empty()) {
        mwWipe(value);
        MW_FAIL(MW_ASN1_ERROR_EMPTY_TAG, "Tag is empty");
    }
    node.children.clear();
    node.index = 0;
    node.depth = 0;
    node.primitive = primitive || (tag.back() & 0x1F) == 0x1F;
    node.tag = tag;
    // Wiped first, because the assignment can release the old buffer with its bytes still in it.
    mwWipe(node.value);
    node.value = value;
    mwWipe(value);
    MW_RETURN(MW_LOG_ASN1, 0);
}

int MW_ASN1::addChild(item& parent, item& child)
{
    std::vector<item> one(1, child);  // copied first: the child may be the parent itself
    child.depth += 1;                 // the caller's node grows too; the copy grows below
    return addChild(parent, one);
}

int MW_ASN1::addChild(item& parent, std::vector<item>& children)
{
    MW_CALL(MW_LOG_ASN1);
    // An empty tag is refused before parent is touched, so no part of the list is added in that
    // case.
    for (item& child : children) {
        child.depth += 1;
        if (child.tag.empty()) {
            MW_FAIL(MW_ASN1_ERROR_EMPTY_TAG, "Tag to add is empty");
        }
    }
    std::vector<item> copies = children;  // children may be parent's own list
    for (item& copy : copies) {
        // Counts on from the children already there: the first one added to a parent with two gets
        // index 3.
        copy.index = parent.children.size() + 1;
        parent.children.push_back(copy);
    }
    // serializeData() builds the value of a constructed parent anew from all its children. Content
    // that it held only as bytes, with no child items for it, is not carried over.
    mwWipe(parent.value);
    int rv = serializeData(parent);
    MW_RETURN(MW_LOG_ASN1, rv);
}

int MW_ASN1::modifyTag(item& root, bytes path, bytes value, const unsigned long& index)
{
    MW_CALL(MW_LOG_ASN1);
    // index counts from 0 over these hits, in document order.
    std::vector<item*> found;
    getTag(root, path, found);
    int rv = MW_ASN1_SUCCESS;
    // Holds the reason for a refusal, so that value is wiped before the method returns.
    const char* refused = nullptr;
    if (found.empty()) {
        rv = MW_ASN1_ERROR_ELEMENT;
        refused = "Tag not found in ASN1 stucture";
    } else if (index >= found.size()) {
        rv = MW_ASN1_ERROR_INDEX;
        refused = "Index is to big";
    } else if (!found[index]->primitive) {
        // A constructed node gets its value from its children, so serializeData() would overwrite
        // one set here.
        rv = MW_ASN1_ERROR_NOT_PRIMITIVE;
        refused = "Tag is not primitive";
    } else {
        mwWipe(found[index]->value);
        found[index]->value = value;
        // Starts at the root because the lengths of all enclosing elements can change: when the 04
        // in 30 05 04 03 grows by two bytes, the headers become 30 07 and 04 05.
        rv = serializeData(root);
    }
    mwWipe(value);
    if (refused != nullptr) MW_FAIL(rv, "%s", refused);
    MW_RETURN(MW_LOG_ASN1, rv);
}

// Renews value from the bottom up. The node's own tag and length are not part of it; the parent's
// call or serialize() adds them. An element read in indefinite form comes out with a definite
// length.
int MW_ASN1::serializeData(item& node)
{
    if (node.primitive) return 0;
    if (node.tag.empty()) return MW_ASN1_ERROR_EMPTY_TAG;
    bytes encoded;
    for (item& child : node.children) {
        // The child is renewed before its size is taken in the next line; the other order could
        // write an outdated length. A child without a tag is left out.
        if (child.tag.empty() || serializeData(child) != 0) continue;
        bytes len = getLength2Byte(child.value.size());
        encoded.reserve(encoded.size() + child.tag.size() + len.size() + child.value.size());
        appendBytes(encoded, child.tag);
        appendBytes(encoded, len);
        appendBytes(encoded, child.value);
    }
    // The swap moves the old value into encoded, which is freed on return, so it is wiped
    // beforehand.
    mwWipe(node.value);
    node.value.swap(encoded);
    return 0;
}

int MW_ASN1::serializeData(std::vector<item>& items)
{
    int rv = 0;
    for (item& node : items) rv = serializeData(node);
    return rv;
}

bytes MW_ASN1::serialize(item& node)
{
    MW_CALL(MW_LOG_ASN1);
    bytes out;
    // The tag is tested here as well because serializeData() returns 0 for a primitive node
    // without looking at it.
    if (node.tag.empty() || serializeData(node) != 0) {
        MW_ERROR("Cannot serialize data");
        traceEnd(__func__, __LINE__);
        return out;
    }
    bytes len = getLength2Byte(node.value.size());
    // Makes room for the full result up front: growing step by step would leave parts of the
    // content behind in freed buffers.
    out.reserve(node.tag.size() + len.size() + node.value.size());
    appendBytes(out, node.tag);
    appendBytes(out, len);
    appendBytes(out, node.value);
    traceEnd(__func__, __LINE__);
    return out;
}

bytes MW_ASN1::serialize(std::vector<item>& items)
{
    bytes out;
    for (item& node : items) {
        // The encodings are joined with no wrapper around them; a node that cannot be encoded adds
        // nothing.
        bytes one = serialize(node);
        appendBytes(out, one);
        mwWipe(one);
    }
    return out;
}

// ---------------------------------------------------------------- lengths

int MW_ASN1::getLength(bytes value, bool multi)
{
    MW_CALL(MW_LOG_ASN1);
    // Stays 0 for an empty value and for a long form with missing digits. 82 01 2C is long form
    // and gives 300. Otherwise the first byte alone counts, unless multi is set: then 01 2C is
    // read as one number, again 300.
    uint64_t fold = 0;
    if (!value.empty()) {
        unsigned char first = value[0];
        if (first >= 0x80 && first <= 0x8F) {
            size_t n = first & 0x0F;
            if (n != 0 && value.size() > n) {
                for (size_t i = 1; i <= n; ++i) fold = (fold << 8) | value[i];
            }
        } else if (value.size() == 1 || !multi) {
            fold = first;
        } else {
            for (unsigned char b : value) fold = (fold << 8) | b;
        }
    }
    // Only the low 32 bits survive, and a result with the top one of them set comes out negative.
    int rv = static_cast<int>(static_cast<uint32_t>(fold));
    mwWipe(value);
    MW_RETURN(MW_LOG_ASN1, rv);
}

bytes MW_ASN1::getLength2Byte(uint64_t n)
{
    if (n <= 127) return bytes{static_cast<unsigned char>(n)};
    bytes digits;
    for (uint64_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<unsigned char>(v & 0xFF));
    // The count is taken before the insert: 128 gives 81 80 and 300 gives 82 01 2C. A 64-bit n has
    // at most eight digits, so the first byte is at most 88.
    digits.insert(digits.begin(), static_cast<unsigned char>(0x80 + digits.size()));
    return digits;
}

bytes MW_ASN1::getLength2Byte(const bytes& value)
{
    // Encodes how long value is, not the number its bytes spell.
    return getLength2Byte(value.size());
}
