// The process's active transfer meter.
#include "platform/transfer_meter.h"

namespace lumo {
namespace {

std::atomic<TransferMeter*> g_active{nullptr};

}  // namespace

TransferMeter* ActiveTransferMeter() { return g_active.load(std::memory_order_acquire); }

void SetActiveTransferMeter(TransferMeter* meter) {
  g_active.store(meter, std::memory_order_release);
}

}  // namespace lumo
