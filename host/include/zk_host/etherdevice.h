// Ethernet helpers: defaults, address checks, address changes.
#pragma once

#include "zk_host/lib.h"
#include "zk_host/netdevice.h"

// Ethernet defaults: type, header length, MTU 1500 (limits 68..1500),
// address length 6, broadcast address, broadcast and multicast flags.
ZK_API void ether_setup(struct net_device *dev);
// Sets the address from a struct sockaddr (ndo_set_mac_address).
ZK_API int eth_mac_addr(struct net_device *dev, void *p);
// -99 unless the device address is a valid unicast address.
ZK_API int eth_validate_addr(struct net_device *dev);
// Reads the Ethernet header: sets the packet class and the device, moves the
// data past the header, returns the protocol (network byte order).
ZK_API u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
// Changes len bytes of the device address at offset.
ZK_API void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr,
                         size_t len);

inline bool is_zero_ether_addr(const u8 *addr) {
    return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}
inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
inline bool is_broadcast_ether_addr(const u8 *addr) {
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
inline bool is_valid_ether_addr(const u8 *addr) {
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
inline void eth_random_addr(u8 *addr) {
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe; // not multicast
    addr[0] |= 0x02; // locally administered
}
inline void dev_addr_set(struct net_device *dev, const u8 *addr) {
    dev_addr_mod(dev, 0, addr, dev->addr_len);
}
inline void eth_hw_addr_set(struct net_device *dev, const u8 *addr) {
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
}
inline void eth_hw_addr_random(struct net_device *dev) {
    u8 addr[ETH_ALEN];
    dev->addr_assign_type = NET_ADDR_RANDOM;
    eth_random_addr(addr);
    eth_hw_addr_set(dev, addr);
}
