// Every header a module may include, for host code that needs them all.
#pragma once

#include "zk_host/delay.h"
#include "zk_host/device.h"
#include "zk_host/etherdevice.h"
#include "zk_host/idr.h"
#include "zk_host/interrupt.h"
#include "zk_host/io.h"
#include "zk_host/lib.h"
#include "zk_host/lock.h"
#include "zk_host/memory.h"
#include "zk_host/module.h"
#include "zk_host/netdevice.h"
#include "zk_host/printk.h"
#include "zk_host/skbuff.h"
#include "zk_host/types.h"
