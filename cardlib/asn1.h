#pragma once
// BER-TLV trees: the file contents, control parameters, security-environment
// templates, key objects and PKCS#15 records that cards hold and accept.
//
// Tag rule (the one the cards use): a tag byte continues the tag when its low five
// bits are all set and it is at least 0x5F; the first byte that fails either test ends
// the tag. So 1F and 3F are one-byte tags, 5F 20, 7F 49, 9F 38, BF 0C, DF 01 two-byte
// tags, 5F 7F 01 a three-byte tag, and 9F 81 05 the tag 9F 81 with length 5. Whether an
// element is constructed is decided by bit 0x20 of its first tag byte.
//
// Tag path: one or more tags one after the other. The first names the node where a
// search starts, each further tag one child level deeper.
//
// Both parsers check every tag and length against the input: malformed data gives an
// error code, never a read past the buffer. Nesting deeper than MAX_DEPTH levels is
// refused as malformed. The encoder writes definite lengths only.
//
// Result codes: 0 success; -1 malformed data (parseFast; parseEx: an element longer
// than what is left of its level); -2 unreadable element (parseEx) or path not found
// (modifyTag); -3 empty tag; -4 node is not primitive; -5 index too big.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Data/bytes.h"

class MW_ASN1 {
public:
    struct item {
        std::vector<item> children;  // constructed nodes only, in encoding order
        bool primitive = false;
        uint64_t index = 0;  // 1-based sibling position as parseEx read it; 0 otherwise
        uint64_t depth = 0;  // ancestors as the parsers placed the node
        bytes tag;           // tag bytes as encoded
        bytes value;         // content bytes (for a constructed node: its children encoded)

        item() = default;
        item(const item&) = default;
        item(item&&) noexcept = default;
        // Assignment wipes the contents it replaces.
        item& operator=(const item& other);
        item& operator=(item&& other) noexcept;
        // Card data (PIN objects, keys) passes through these nodes: wiped on destruction.
        ~item();
    };

    static constexpr size_t MAX_DEPTH = 64;

    // Clears items and parses data (parseFast when fast, else parseEx at depth 0).
    static int deserialize(std::vector<item>& items, bytes data, bool fast);
    // tag, length and value after serializeData; empty on failure (also for a node
    // without a tag).
    static bytes serialize(item& node);
    static bytes serialize(std::vector<item>& items);
    // Rebuilds the value of the node and of every constructed node below it.
    static int serializeData(item& node);
    static int serializeData(std::vector<item>& items);
    static int createTag(item& node, bytes tag, bytes value, bool primitive);
    static int addChild(item& parent, item& child);
    static int addChild(item& parent, std::vector<item>& children);
    static int modifyTag(item& root, bytes path, bytes value, const unsigned long& index);
    // Copies of every node (or of the first node) the path reaches; the single forms
    // give an empty node when nothing matches.
    static void getData(const std::vector<item>& items, const bytes& path, std::vector<item>& out);
    static void getData(const std::vector<item>& items, const bytes& path, item& out);
    static void getData(const item& node, const bytes& path, std::vector<item>& out);
    static void getData(const item& node, const bytes& path, item& out);
    // A small number from bytes: 8n-prefixed long form, or the first byte, or (multi)
    // all bytes big-endian; the low 32 bits.
    static int getLength(bytes value, bool multi);
    static bytes getLength2Byte(uint64_t n);
    static bytes getLength2Byte(const bytes& value);

    // Steps of the operations above.
    static int parseFast(std::vector<item>& items, const bytes& data);
    static int parseEx(std::vector<item>& items, const bytes& data, size_t& position, int64_t length, uint64_t depth);
    enum object_kind { OBJECT_FAILED = 0, OBJECT_PRIMITIVE = 1, OBJECT_CONSTRUCTED = 2, OBJECT_INDEFINITE = 3 };
    static object_kind getObject(const bytes& data, item& node, size_t& position);
    static bool getLength(const bytes& data, size_t& position, uint64_t& length, bool& indefinite);
    struct open_element {
        bytes tag;
        int64_t remaining;
        bool indefinite;
    };
    static void addToTree(std::vector<item>& items, const std::vector<open_element>& open, item&& node);
    static void getTag(const item& node, bytes path, std::vector<item>& out, bool firstOnly);
    static void getTag(item& node, bytes path, std::vector<item*>& out);
    // Takes the first tag off the front of the path; false when the path is empty or
    // ends inside a tag.
    static bool getPrimitiveTag(bytes& path, bytes& tag);

private:
    static int parseLevel(std::vector<item>& items, const bytes& data, size_t& position, int64_t length, uint64_t depth,
                          bool& stopped);
};
