/*
 * Stores progress counts before notifying the callback, and gives EmptyCallback a
 * never-cancelling, silent implementation.
 */
#include "ml_core/progress.h"

#include "logsink/logger.h"

namespace kesto::ml_core {

bool ProgressCallback::set_nodes_processed(int processed_nodes, int total_nodes) {
  processed = processed_nodes;
  total = total_nodes;
  on_progress();
  return true;
}

bool EmptyCallback::is_cancelled() { return false; }

void EmptyCallback::on_progress() {}

}  // namespace kesto::ml_core
