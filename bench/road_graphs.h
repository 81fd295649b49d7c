// The host road of bench_road_4k_inprocess and bench_road_4k_remote: 8-bit
// BGRA host pixels to float, three arithmetic nodes and back to 8-bit for
// the host, the pixels given either by a fetcher (the worker asks for them)
// or as a block inside the graph. The pixels, their hash and the fetcher are
// made once, outside any timing; each evaluation builds only the graph.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_graphs.h"

namespace kesto::bench {

class RoadImage {
 public:
  RoadImage(const std::string& road, int64_t height, int64_t width)
      : block_(road == "block"),
        fetcher_(std::make_shared<testing::TestFetcher>(height, width, 1)),
        memory_(fetcher_->fetch().second) {}

  std::shared_ptr<ops::BaseOp> graph() const {
    if (block_) return testing::host_road(std::make_shared<ops::FromRawMemoryOp>(memory_));
    return testing::host_road(std::make_shared<ops::FromRawMemoryFetcherOp>(fetcher_, ml_core::CPU));
  }

 private:
  bool block_;
  std::shared_ptr<testing::TestFetcher> fetcher_;
  // The fetcher's pixels, hashed once, borrowed by the block road's node.
  std::shared_ptr<RawMemoryObject> memory_;
};

}  // namespace kesto::bench
