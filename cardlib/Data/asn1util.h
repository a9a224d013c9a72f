#pragma once
// Tag-path lookups on parsed BER-TLV trees, as the data layer uses them.

#include <vector>

#include "asn1.h"
#include "Data/datadeps.h"

namespace mwdata {

using Item = MW_ASN1::item;
using Items = std::vector<MW_ASN1::item>;

// `tail` appended to the tag of `node`: a path that starts at the node itself.
bytes pathFrom(const Item& node, const bytes& tail);
// First match of a path searched from one node (empty node when none).
Item first(const Item& node, const bytes& path);
// First match over a list of top-level elements.
Item first(const Items& nodes, const bytes& path);
// Every match of a path searched from one node.
Items all(const Item& node, const bytes& path);
// Value of the first match, empty when none.
bytes valueAt(const Item& node, const bytes& path);
bytes valueAt(const Items& nodes, const bytes& path);
// The first path's value, else the second's.
bytes valueAt(const Item& node, const bytes& path, const bytes& fallback);
// Fast parse of `data`; 0 or the parser's code, the decoded elements in `out`.
int parse(const bytes& data, Items& out);
// A PKCS#15 identifier as stored: an OCTET STRING inside the attribute's own OCTET
// STRING is unwrapped (an empty one too); anything else is taken as it stands. The
// reader and the writer both read entries' identifiers through this.
bytes unwrappedId(const bytes& value);

}  // namespace mwdata
