// Internal: what the solve kernel reports back, one int each in the graph's stats buffer.
#pragma once

namespace lumaweave {

enum GraphCutStats : int {
  kStatPasses = 0,   // push/relabel passes
  kStatRebuilds,     // exact height rebuilds, the start included
  kStatLevels,       // levels of the labelling search (at least 1)
  kStatConverged,    // 0 when the pass cap ended the solve
  kStatRestart,      // 1 when the labelling search needed the budget or more
  kStatCount,
};

}  // namespace lumaweave
