/*
 * Looks up nodes in parsed BER-TLV trees by tag path, through thin wrappers over MW_ASN1 that
 * return their results by value. The valueAt forms build on first, so a missing node and a node
 * with an empty value look the same to the caller.
 */
#include "Data/asn1util.h"

#include "Data/pkcs15tags.h"

namespace mwdata {

bytes pathFrom(const Item& node, const bytes& tail)
{
    bytes path = node.tag;
    path.insert(path.end(), tail.begin(), tail.end());
    return path;
}

Item first(const Item& node, const bytes& path)
{
    Item out;
    MW_ASN1::getData(node, path, out);
    return out;
}

Item first(const Items& nodes, const bytes& path)
{
    Item out;
    MW_ASN1::getData(nodes, path, out);
    return out;
}

Items all(const Item& node, const bytes& path)
{
    Items out;
    MW_ASN1::getData(node, path, out);
    return out;
}

bytes valueAt(const Item& node, const bytes& path)
{
    return first(node, path).value;
}

bytes valueAt(const Items& nodes, const bytes& path)
{
    return first(nodes, path).value;
}

bytes valueAt(const Item& node, const bytes& path, const bytes& fallback)
{
    bytes v = valueAt(node, path);
    return v.empty() ? valueAt(node, fallback) : v;
}

int parse(const bytes& data, Items& out)
{
    return MW_ASN1::deserialize(out, data, true);
}

bytes unwrappedId(const bytes& value)
{
    if (value.size() < 2 || value[0] != pkcs15::kOctetString) return value;
    size_t extent = 0;
    // The element must fill the whole value: 04 02 AB CD spans all four bytes and yields AB CD,
    // but with one more byte behind it the value is returned unchanged.
    if (!tlvExtent(value, extent) || extent != value.size()) return value;
    Items inner;
    if (parse(value, inner) != 0 || inner.size() != 1 || inner[0].tag != bytes{pkcs15::kOctetString}) return value;
    return inner[0].value;
}

}  // namespace mwdata
