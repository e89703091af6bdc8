#pragma once

// The pieces of the serving caps that work on one receipt: its node in the caller's work graph,
// and the changes a refusal or a hidden neighbour makes to it. The steps that read and write the
// work graph are operations of LarchMcpServer.

#include <optional>

#include "host/graphs/reconstruction.hpp"
#include "sdk/wire/receipt.hpp"

namespace host {

// The receipt's block as a work-graph node; none when the receipt carries no block address.
std::optional<reconstruction::ServedNode> node_from_receipt(const sdk::wire::Receipt& receipt);
// The same node without its words counted (left 0): the redaction looks only at its address,
// its links and its page.
std::optional<reconstruction::ServedNode> linked_node_from_receipt(
    const sdk::wire::Receipt& receipt);

// Hides the neighbour links the redaction names and says why.
void apply_redaction_to_receipt(sdk::wire::Receipt& receipt,
                                const reconstruction::NeighborRedaction& redaction);

// Serves the block without its text; addresses and verification data stay.
void strip_quote(sdk::wire::Receipt& receipt);

}  // namespace host
