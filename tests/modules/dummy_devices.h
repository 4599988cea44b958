// The host's network devices of the link kind "dummy", for the dummy tests.
#pragma once

#include <cstring>
#include <vector>

#include "zk_host/control.h"

inline std::vector<net_device *> dummy_devices() {
    std::vector<net_device *> out;
    for (net_device *dev : zk_netdevs())
        if (dev->rtnl_link_ops && !strcmp(dev->rtnl_link_ops->kind, "dummy")) out.push_back(dev);
    return out;
}
