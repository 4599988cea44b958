// Interrupt lines of the simulated machine.
//
// A line raised while it is disabled (or while the target processor has
// local interrupts off) stays pending and is delivered when it is enabled.
#pragma once

#include "zk_host/types.h"

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQF_SHARED 0x80ul

ZK_API int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                       const char *name, void *dev_id);
ZK_API const void *free_irq(unsigned int irq, void *dev_id);
// Masks the line without waiting for a running handler.
ZK_API void disable_irq_nosync(unsigned int irq);
// Masks the line and waits until no handler of it runs.
ZK_API void disable_irq(unsigned int irq);
ZK_API void enable_irq(unsigned int irq);
