// C2 port core: bit-bangs the two-wire C2 protocol of Silicon Labs
// microcontrollers over a board's line callbacks and shows each port as a
// class device whose attribute files identify, reset and program the target.
#include "c2port.h"

#include "zk_host/delay.h"
#include "zk_host/idr.h"
#include "zk_host/lib.h"
#include "zk_host/memory.h"
#include "zk_host/module.h"
#include "zk_host/printk.h"

#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"

namespace {

constexpr u8 C2_REG_DEVICE_ID = 0x00;
constexpr u8 C2_REG_REVISION_ID = 0x01;
constexpr u8 C2_REG_FPCTL = 0x02;
constexpr u8 C2_REG_FPDAT = 0xb4;

constexpr u8 FPDAT_DEVICE_ERASE = 0x03;
constexpr u8 FPDAT_BLOCK_READ = 0x06;
constexpr u8 FPDAT_BLOCK_WRITE = 0x07;
constexpr u8 FPDAT_STATUS_OK = 0x0d;

// Frame instructions (INS field).
constexpr u8 ins_data_read = 0x0, ins_data_write = 0x1, ins_address_read = 0x2,
             ins_address_write = 0x3;

// Reading the address register yields the target's status; the two poll functions test these masks
// against it.
constexpr u8 status_out_ready = 0x01;
constexpr u8 status_in_busy = 0x02;

// Largest transfer of one block command; longer requests are answered with a short count. The
// length is sent as a single byte, which bounds how far this can be raised.
constexpr unsigned block_chunk = 128;
// The block commands carry a 16-bit flash address.
constexpr unsigned long addressable_flash = 65536;

// Guards c2port_idr, which hands out the port numbers. The port's own mutex cannot do this, as it
// covers only one port.
DEFINE_SPINLOCK(c2port_idr_lock);
DEFINE_IDR(c2port_idr);
// Set by c2port_init and used by each registration, so the module has to be initialized before a
// board registers a port.
struct class_ *c2port_class;

// ---- protocol engine; callers hold the port mutex ----

void c2port_strobe_ck(c2port_device *dev) {
    c2port_ops *ops = dev->ops;
    // Only the low phase must be short: a long one resets the target.
    local_irq_disable();
    ops->c2ck_set(dev, 0);
    udelay(1);
    ops->c2ck_set(dev, 1);
    local_irq_enable();
    // Gives the line time to settle before the next strobe; receive_byte samples C2D right after
    // this returns.
    udelay(1);
}

// The level is put on C2D before the strobe, so it is already stable when the clock rises.
void send_bit(c2port_device *dev, int bit) {
    dev->ops->c2d_set(dev, bit);
    c2port_strobe_ck(dev);
}

// Low bit first: 0x06 goes out as 0, 1, 1, 0, 0, 0, 0, 0.
void send_byte(c2port_device *dev, u8 value) {
    for (int i = 0; i < 8; i++)
        send_bit(dev, (value >> i) & 1);
}

// Bits arrive low first, so each enters at the top and is shifted down by the later ones. A first
// bit of 1 followed by seven zeros moves from 0x80 to 0x01. C2D must be released beforehand.
u8 receive_byte(c2port_device *dev) {
    u8 value = 0;
    for (int i = 0; i < 8; i++) {
        c2port_strobe_ck(dev);
        value = static_cast<u8>(value >> 1);
        if (dev->ops->c2d_get(dev)) value |= 0x80;
    }
    return value;
}

// WAIT field: the target holds C2D low until it is ready.
int c2port_wait(c2port_device *dev) {
    // Gives up after 20 tries of about 3 microseconds each, some 60 in all plus the cost of the
    // callbacks.
    for (int i = 0; i < 20; i++) {
        c2port_strobe_ck(dev);
        if (dev->ops->c2d_get(dev)) return 0;
        udelay(1);
    }
    return -EIO;
}

// START, then the instruction's two bits, low first, on the driven data line.
void start_frame(c2port_device *dev, u8 ins) {
    // The START strobe comes before the port drives the line; the frame functions release C2D
    // again before their STOP.
    c2port_strobe_ck(dev);
    dev->ops->c2d_dir(dev, 0);
    send_bit(dev, ins & 1);
    send_bit(dev, (ins >> 1) & 1);
}

// Selects the register that later data frames access. The selection lasts, so several data frames
// may follow one address write.
void c2port_write_ar(c2port_device *dev, u8 addr) {
    c2port_ops *ops = dev->ops;
    start_frame(dev, ins_address_write);
    send_byte(dev, addr);
    ops->c2d_dir(dev, 1);
    c2port_strobe_ck(dev); // STOP
}

// An address frame has no WAIT field, so nothing here can time out and the result is 0 each time.
int c2port_read_ar(c2port_device *dev, u8 *addr) {
    c2port_ops *ops = dev->ops;
    start_frame(dev, ins_address_read);
    ops->c2d_dir(dev, 1);
    *addr = receive_byte(dev);
    c2port_strobe_ck(dev);
    return 0;
}

int c2port_write_dr(c2port_device *dev, u8 data) {
    c2port_ops *ops = dev->ops;
    start_frame(dev, ins_data_write);
    send_bit(dev, 0); // LENGTH 00b: one byte
    send_bit(dev, 0);
    send_byte(dev, data);
    // The line must be released before WAIT, because the target drives it to signal that the byte
    // was taken.
    ops->c2d_dir(dev, 1);
    if (c2port_wait(dev)) return -EIO;
    c2port_strobe_ck(dev);
    return 0;
}

// On -EIO the output byte is left unset, so callers must test the result before using it.
int c2port_read_dr(c2port_device *dev, u8 *data) {
    c2port_ops *ops = dev->ops;
    start_frame(dev, ins_data_read);
    send_bit(dev, 0); // LENGTH 00b: one byte
    send_bit(dev, 0);
    ops->c2d_dir(dev, 1);
    if (c2port_wait(dev)) return -EIO;
    *data = receive_byte(dev);
    c2port_strobe_ck(dev);
    return 0;
}

// Waits until the target has taken the last byte written. One status frame is 12 strobes of 2
// microseconds, so with the pause a round takes at least 25 and the limit is about 500
// microseconds.
int c2port_poll_in_busy(c2port_device *dev) {
    for (int i = 0; i < 20; i++) {
        u8 status;
        if (c2port_read_ar(dev, &status) < 0) return -EIO;
        if (!(status & status_in_busy)) return 0;
        udelay(1);
    }
    return -EIO;
}

// Waits until the target has a result to read. At 25 microseconds or more per round, 10000 rounds
// allow at least 250 milliseconds, far longer than the InBusy poll.
int c2port_poll_out_ready(c2port_device *dev) {
    for (int i = 0; i < 10000; i++) {
        u8 status;
        if (c2port_read_ar(dev, &status) < 0) return -EIO;
        if (status & status_out_ready) return 0;
        udelay(1);
    }
    return -EIO;
}

// ---- flash programming transactions; callers hold the port mutex ----

unsigned long flash_size(const c2port_device *dev) {
    // The cast comes first because two u16 factors would be multiplied as int, which 65535 * 65535
    // overflows.
    return static_cast<unsigned long>(dev->ops->blocks_num) * dev->ops->block_size;
}

// What the 16-bit block addresses can reach of the flash.
unsigned long flash_reach(const c2port_device *dev) {
    return zk_min(flash_size(dev), addressable_flash);
}

// Reads the target's answer from the register selected last, so FPDAT must still be selected and
// OutReady seen. An answer other than FPDAT_STATUS_OK becomes -EBUSY.
int read_status_ok(c2port_device *dev) {
    u8 status;
    int ret = c2port_read_dr(dev, &status);
    if (ret < 0) return ret;
    return status == FPDAT_STATUS_OK ? 0 : -EBUSY;
}

// Selects FPDAT, sends the command and waits for it to be accepted. FPDAT stays selected
// afterwards, which is why operands and flash data follow without another address write.
int command_handshake(c2port_device *dev, u8 cmd) {
    c2port_write_ar(dev, C2_REG_FPDAT);
    c2port_write_dr(dev, cmd);
    int ret = c2port_poll_in_busy(dev);
    if (ret < 0) return ret;
    ret = c2port_poll_out_ready(dev);
    if (ret < 0) return ret;
    return read_status_ok(dev);
}

int operand_write(c2port_device *dev, u8 b) {
    c2port_write_dr(dev, b);
    return c2port_poll_in_busy(dev);
}

// Sends the command, then the address high byte first, then the length, and checks the status a
// second time once the target has seen the operands. Offset 0x1234 with 128 bytes sends 0x12,
// 0x34, 0x80. On success the data phase may start.
int block_command(c2port_device *dev, u8 cmd, unsigned long offset, unsigned n) {
    int ret = command_handshake(dev, cmd);
    if (ret < 0) return ret;
    if ((ret = operand_write(dev, static_cast<u8>(offset >> 8))) < 0) return ret;
    if ((ret = operand_write(dev, static_cast<u8>(offset))) < 0) return ret;
    if ((ret = operand_write(dev, static_cast<u8>(n))) < 0) return ret;
    if ((ret = c2port_poll_out_ready(dev)) < 0) return ret;
    return read_status_ok(dev);
}

// The erase command is accepted first, but the target still expects the three arming bytes in this
// order. OutReady afterwards marks the end of the erase.
int flash_erase_locked(c2port_device *dev) {
    int ret = command_handshake(dev, FPDAT_DEVICE_ERASE);
    if (ret < 0) return ret;
    static constexpr u8 arm[3] = {0xde, 0xad, 0xa5};
    for (u8 b : arm)
        if ((ret = operand_write(dev, b)) < 0) return ret;
    return c2port_poll_out_ready(dev);
}

// Reads at most one block and returns the number of bytes, so a caller wanting more has to ask
// again from the new offset. With a reach of 15360, offset 15300 and a count of 4096, n is
// min(128, 60, 4096) = 60.
ssize_t flash_read_locked(c2port_device *dev, char *buf, unsigned long offset, size_t count) {
    unsigned long reach = flash_reach(dev);
    // At or past the end a read reports 0, the usual end of file. This test also keeps reach -
    // offset from wrapping.
    if (offset >= reach) return 0;
    unsigned n = static_cast<unsigned>(
        zk_min<unsigned long>(zk_min<unsigned long>(block_chunk, reach - offset), count));
    // A length byte of 0 would ask the target for 256 bytes, so an empty request must not reach
    // block_command.
    if (n == 0) return 0;

    int ret = block_command(dev, FPDAT_BLOCK_READ, offset, n);
    if (ret < 0) return ret;
    for (unsigned i = 0; i < n; i++) {
        // Each byte has to be announced by OutReady before it is fetched. An error midway returns
        // the error code, although buf already holds the earlier bytes.
        if ((ret = c2port_poll_out_ready(dev)) < 0) return ret;
        u8 b;
        if ((ret = c2port_read_dr(dev, &b)) < 0) return ret;
        buf[i] = static_cast<char>(b);
    }
    return n;
}

// Writes at most one block and returns how much was taken. The count must not be 0;
// flash_data_write answers that case before calling.
ssize_t flash_write_locked(c2port_device *dev, const char *buf, unsigned long offset,
                           size_t count) {
    unsigned long reach = flash_reach(dev);
    // Unlike a read, a write past the end is an error: returning 0 would tell the writer neither
    // success nor failure.
    if (offset >= reach) return -EINVAL;
    unsigned n = static_cast<unsigned>(
        zk_min<unsigned long>(zk_min<unsigned long>(block_chunk, reach - offset), count));

    int ret = block_command(dev, FPDAT_BLOCK_WRITE, offset, n);
    if (ret < 0) return ret;
    for (unsigned i = 0; i < n; i++) {
        if ((ret = c2port_write_dr(dev, static_cast<u8>(buf[i]))) < 0) return ret;
        // The next byte may only follow once the target has taken this one.
        if ((ret = c2port_poll_in_busy(dev)) < 0) return ret;
    }
    // The bytes have been handed over by now; OutReady tells that the target has finished with the
    // block.
    if ((ret = c2port_poll_out_ready(dev)) < 0) return ret;
    return n;
}

// ---- attribute files ----

c2port_device *port_of(struct device *dev) {
    // Works because c2port_device_register passes the port to device_create as the device's driver
    // data.
    return static_cast<c2port_device *>(dev_get_drvdata(dev));
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf) {
    return sprintf(buf, "%s\n", port_of(dev)->name);
}

ssize_t flash_blocks_num_show(struct device *dev, struct device_attribute *, char *buf) {
    return sprintf(buf, "%d\n", port_of(dev)->ops->blocks_num);
}

ssize_t flash_block_size_show(struct device *dev, struct device_attribute *, char *buf) {
    return sprintf(buf, "%d\n", port_of(dev)->ops->block_size);
}

ssize_t flash_size_show(struct device *dev, struct device_attribute *, char *buf) {
    return sprintf(buf, "%lu\n", flash_size(port_of(dev)));
}

ssize_t access_show(struct device *dev, struct device_attribute *, char *buf) {
    return sprintf(buf, "%d\n", port_of(dev)->access);
}

// Any nonzero number turns access on and is stored as 1, since the field is a single bit. Text
// that does not start with a number gives -EINVAL and changes nothing.
ssize_t access_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
    c2port_device *c2dev = port_of(dev);
    c2port_ops *ops = c2dev->ops;
    int status;
    if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

    mutex_lock(&c2dev->mutex);
    c2dev->access = !!status;
    // Clock high before the board hands the lines over.
    if (c2dev->access) ops->c2ck_set(c2dev, 1);
    ops->access(c2dev, c2dev->access);
    // The data line is released only after the board has connected the lines, so the port starts
    // idle with C2D undriven, as the START of a frame expects.
    if (c2dev->access) ops->c2d_dir(c2dev, 1);
    mutex_unlock(&c2dev->mutex);
    return static_cast<ssize_t>(count);
}

// Any write triggers the reset; the text itself is ignored.
ssize_t reset_store(struct device *dev, struct device_attribute *, const char *, size_t count) {
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    local_irq_disable();
    c2dev->ops->c2ck_set(c2dev, 0);
    // Far longer than the 1 microsecond low phase of a normal strobe, which is how the target
    // tells a reset from a clock pulse.
    udelay(25);
    c2dev->ops->c2ck_set(c2dev, 1);
    local_irq_enable();
    udelay(1);
    // A reset ends the target's programming mode, so flash_access has to be written again before
    // the flash files work.
    c2dev->flash_access = 0;
    mutex_unlock(&c2dev->mutex);
    return static_cast<ssize_t>(count);
}

// Shared by dev_id and rev_id. The address write and the data read must stay under one lock, or
// another user of the port could select a different register in between.
ssize_t show_id_register(struct device *dev, char *buf, u8 reg) {
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    c2port_write_ar(c2dev, reg);
    u8 data;
    int ret = c2port_read_dr(c2dev, &data);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        dev_err(dev, "cannot read from %s\n", c2dev->name);
        return ret;
    }
    return sprintf(buf, "%d\n", data);
}

ssize_t dev_id_show(struct device *dev, struct device_attribute *, char *buf) {
    return show_id_register(dev, buf, C2_REG_DEVICE_ID);
}

ssize_t rev_id_show(struct device *dev, struct device_attribute *, char *buf) {
    return show_id_register(dev, buf, C2_REG_REVISION_ID);
}

ssize_t flash_access_show(struct device *dev, struct device_attribute *, char *buf) {
    return sprintf(buf, "%d\n", port_of(dev)->flash_access);
}

// Turning flash access on runs the enabling sequence on the target; writing 0 only clears the flag
// and sends nothing. Port access must be on first, otherwise the result is -EBUSY.
ssize_t flash_access_store(struct device *dev, struct device_attribute *, const char *buf,
                           size_t count) {
    c2port_device *c2dev = port_of(dev);
    int status;
    if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

    int ret = 0;
    mutex_lock(&c2dev->mutex);
    if (!c2dev->access) {
        ret = -EBUSY;
    } else {
        c2dev->flash_access = !!status;
        if (c2dev->flash_access) {
            // One address write serves both data writes, which go to FPCTL in this order.
            c2port_write_ar(c2dev, C2_REG_FPCTL);
            ret = c2port_write_dr(c2dev, 0x02);
            if (ret == 0) ret = c2port_write_dr(c2dev, 0x01);
            // Waits, still holding the mutex, so that no flash command reaches the target before
            // it has had time to enter programming mode.
            if (ret == 0) mdelay(25);
        }
    }
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
        return ret;
    }
    return static_cast<ssize_t>(count);
}

// Erases the whole device on any write, whatever the text says. Both access and flash_access must
// be on.
ssize_t flash_erase_store(struct device *dev, struct device_attribute *, const char *,
                          size_t count) {
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    int ret = flash_erase_locked(c2dev);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        dev_err(dev, "cannot erase %s flash\n", c2dev->name);
        return ret;
    }
    return static_cast<ssize_t>(count);
}

ssize_t flash_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
                        loff_t offset, size_t count) {
    struct device *dev = kobj_to_dev(kobj);
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access || !c2dev->flash_access) return -EBUSY;
    // Cast to unsigned, a negative offset would become a huge one and look like end of file
    // instead of an error.
    if (offset < 0) return -EINVAL;

    mutex_lock(&c2dev->mutex);
    ssize_t ret = flash_read_locked(c2dev, buf, static_cast<unsigned long>(offset), count);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) dev_err(dev, "cannot read %s flash\n", c2dev->name);
    return ret;
}

ssize_t flash_data_write(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
                         loff_t offset, size_t count) {
    struct device *dev = kobj_to_dev(kobj);
    c2port_device *c2dev = port_of(dev);
    if (!c2dev->access || !c2dev->flash_access) return -EBUSY;
    // A block length of 0 means 256 bytes to the target, which would then
    // take the next transaction's bytes as flash data.
    if (count == 0) return 0;

    // This initial value is what a negative offset returns; it then takes the same path to the
    // error message as a failed write.
    ssize_t ret = -EINVAL;
    mutex_lock(&c2dev->mutex);
    if (offset >= 0)
        ret = flash_write_locked(c2dev, buf, static_cast<unsigned long>(offset), count);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) dev_err(dev, "cannot write %s flash\n", c2dev->name);
    return ret;
}

struct device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
struct device_attribute dev_attr_flash_blocks_num = {
    {"flash_blocks_num", 0444}, flash_blocks_num_show, nullptr};
struct device_attribute dev_attr_flash_block_size = {
    {"flash_block_size", 0444}, flash_block_size_show, nullptr};
struct device_attribute dev_attr_flash_size = {{"flash_size", 0444}, flash_size_show, nullptr};
struct device_attribute dev_attr_access = {{"access", 0644}, access_show, access_store};
// Write-only, with no show function, because a reset is an action without a value to read back.
// flash_erase is set up the same way.
struct device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};
struct device_attribute dev_attr_dev_id = {{"dev_id", 0444}, dev_id_show, nullptr};
struct device_attribute dev_attr_rev_id = {{"rev_id", 0444}, rev_id_show, nullptr};
struct device_attribute dev_attr_flash_access = {
    {"flash_access", 0644}, flash_access_show, flash_access_store};
struct device_attribute dev_attr_flash_erase = {{"flash_erase", 0200}, nullptr, flash_erase_store};

// The list ends at the null pointer, so a new attribute goes before it.
struct attribute *c2port_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    nullptr,
};

// Its size is not constant: c2port_init sets it to 0 and each registration may raise it.
struct bin_attribute bin_attr_flash_data = {
    {"flash_data", 0644}, 0, nullptr, flash_data_read, flash_data_write};

struct bin_attribute *c2port_bin_attrs[] = {&bin_attr_flash_data, nullptr};

const struct attribute_group c2port_group = {nullptr, c2port_attrs, c2port_bin_attrs};
const struct attribute_group *c2port_groups[] = {&c2port_group, nullptr};

// Creates the class that ports are registered under. No port exists yet; boards add them through
// c2port_device_register.
int c2port_init() {
    pr_info("Silicon Labs C2 port support v. " DRIVER_VERSION "\n");

    c2port_class = class_create(THIS_MODULE, DRIVER_NAME);
    // Failure comes back as an error code inside the pointer, so a test for null would miss it.
    if (IS_ERR(c2port_class)) {
        pr_err("c2port: failed to allocate class\n");
        return static_cast<int>(PTR_ERR(c2port_class));
    }
    // Has to be set before the first device_create, since the devices of the class take their
    // attribute files from here.
    c2port_class->dev_groups = c2port_groups;
    bin_attr_flash_data.size = 0;
    return 0;
}

void c2port_exit() {
    class_destroy(c2port_class);
    // The number allocator keeps memory of its own even when empty.
    idr_destroy(&c2port_idr);
}

} // namespace

ZK_MODULE_LICENSE("GPL");
ZK_MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
ZK_MODULE_INIT(c2port_init)
ZK_MODULE_EXIT(c2port_exit)

extern "C" struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops) {
    // The engine calls these callbacks without checking them, so a board must supply all five.
    // Errors are returned as error pointers, which callers test with IS_ERR and not against null.
    if (!ops || !ops->access || !ops->c2d_dir || !ops->c2ck_set || !ops->c2d_get || !ops->c2d_set)
        return ERR_PTR<c2port_device>(-EINVAL);

    auto *c2dev = static_cast<c2port_device *>(kzalloc(sizeof(c2port_device), GFP_KERNEL));
    if (!c2dev) return ERR_PTR<c2port_device>(-ENOMEM);

    // Memory for the number allocator is set aside here, where sleeping is allowed. Under the
    // spinlock it is not, hence GFP_NOWAIT below.
    idr_preload(GFP_KERNEL);
    spin_lock_irq(&c2port_idr_lock);
    // The range 0, 0 means the lowest free number from 0 up with no upper limit, so numbers of
    // removed ports are used again.
    int id = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
    spin_unlock_irq(&c2port_idr_lock);
    idr_preload_end();
    if (id < 0) {
        kfree(c2dev);
        return ERR_PTR<c2port_device>(id);
    }
    c2dev->id = id;

    // Longer names are cut to 31 characters, and the next line makes sure the copy is terminated.
    strncpy(c2dev->name, name, sizeof c2dev->name - 1);
    c2dev->name[sizeof c2dev->name - 1] = '\0';
    c2dev->ops = ops;
    mutex_init(&c2dev->mutex);
    c2dev->access = 0;
    c2dev->flash_access = 0;

    // One file description serves every port: advertise the largest flash
    // so that no port's file is cut short; each transfer is still bounded
    // by its own port's size.
    size_t size = flash_size(c2dev);
    if (size > bin_attr_flash_data.size) bin_attr_flash_data.size = size;

    // The mutex, ops and flags must be set by now, because the attribute files can be used as soon
    // as the device exists. The port with id 0 appears as "c2port0".
    c2dev->dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->id);
    if (IS_ERR(c2dev->dev)) {
        // The code is saved before the record that holds the error pointer is freed. The number is
        // given back first, so the allocator keeps no pointer to freed memory.
        long ret = PTR_ERR(c2dev->dev);
        spin_lock_irq(&c2port_idr_lock);
        idr_remove(&c2port_idr, static_cast<unsigned long>(c2dev->id));
        spin_unlock_irq(&c2port_idr_lock);
        kfree(c2dev);
        return ERR_PTR<c2port_device>(ret);
    }

    // The board starts with its lines taken away from the port.
    ops->access(c2dev, 0);

    dev_info(c2dev->dev, "C2 port %s added\n", name);
    dev_info(c2dev->dev, "%s flash has %d blocks x %d bytes (%lu bytes total)\n", name,
             ops->blocks_num, ops->block_size, flash_size(c2dev));
    return c2dev;
}

// Null is accepted and ignored; otherwise the pointer must come from a successful registration and
// is invalid afterwards.
extern "C" void c2port_device_unregister(struct c2port_device *c2dev) {
    if (!c2dev) return;

    dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);

    spin_lock_irq(&c2port_idr_lock);
    idr_remove(&c2port_idr, static_cast<unsigned long>(c2dev->id));
    spin_unlock_irq(&c2port_idr_lock);

    // Every port is created with device number 0: remove this very device,
    // not the first of the class with that number.
    device_unregister(c2dev->dev);
    // Freed last, because the attribute functions reach the record through the device until that
    // is removed. The ops belong to the board and are left alone.
    kfree(c2dev);
}

ZK_EXPORT(c2port_device_register);
ZK_EXPORT(c2port_device_unregister);
